// Stands in for the update helper at its hand-off: reads the proposal that
// OSTRELIN_UPDATE_PROPOSAL names, writes what it was given beside it ("helper-record.txt"),
// and answers on its standard output as its one argument says:
//
//   ack          "ready <id>"              chatter      other lines, then "  ready  <id>  \r\n"
//   wrong        "ready <another id>"      wrong-first  "ready <another id>", then "ready <id>"
//   twice        "ready x ready <id>"       silent       nothing; exits at once
//   non-utf8     a line of invalid UTF-8, then "ready <id>"
//   hang         nothing; waits until killed
//   slow MS      30 lines "working", one every MS milliseconds, then "ready <id>"
//   slow-hang MS the same 30 lines, then nothing; waits until killed
//   busy MS      keeps the processor busy for MS milliseconds without a word, then "ready <id>"
//
// The record: the proposal and parent variables, whether OSTRELIN_KELVO_UPDATE_JOURNAL was
// still set, whether the parent handle names the parent process, and (Linux) whether the
// stub leads a session of its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"

namespace {

std::string stub_env(const char* name) {
#ifdef _WIN32
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* v = _wgetenv(wide.c_str());
  if (!v) return "<unset>";
  return kelvo_base::os::path_to_utf8(std::filesystem::path(v));
#else
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string("<unset>");
#endif
}

// Whether "{handle}:{pid}" names a handle of the process with that id.
bool stub_parent_ok(const std::string& parent) {
  const auto colon = parent.find(':');
  if (colon == std::string::npos) return false;
  const unsigned long long handle = std::strtoull(parent.substr(0, colon).c_str(), nullptr, 10);
  const unsigned long pid = std::strtoul(parent.substr(colon + 1).c_str(), nullptr, 10);
#ifdef _WIN32
  return GetProcessId(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle))) == pid;
#else
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(handle));
  std::string line;
  while (std::getline(info, line))
    if (line == "Pid:\t" + std::to_string(pid)) return true;
  return false;
#endif
}

void stub_out(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::string mode = argc > 1 ? argv[1] : "ack";
  const std::string proposal_text = stub_env("OSTRELIN_UPDATE_PROPOSAL");
  const std::string parent = stub_env("OSTRELIN_UPDATE_PARENT");
  const std::filesystem::path proposal = kelvo_base::os::path_from_utf8(proposal_text);
  std::string id;
  {
    std::ifstream in(proposal, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto doc = kelvo_base::legacy_json::load_object(ss.str())) {
      if (const auto* v = doc->find("id"); v && v->as_string()) id = *v->as_string();
    }
  }
  {
    std::ofstream record(proposal.parent_path() / "helper-record.txt", std::ios::binary);
    record << "proposal=" << proposal_text << "\n";
    record << "parent=" << parent << "\n";
    record << "journal=" << stub_env("OSTRELIN_KELVO_UPDATE_JOURNAL") << "\n";
    record << "parent_ok=" << (stub_parent_ok(parent) ? 1 : 0) << "\n";
#ifndef _WIN32
    record << "session_leader=" << (::getsid(0) == ::getpid() ? 1 : 0) << "\n";
#endif
  }
  if (mode == "ack") {
    stub_out("ready " + id + "\n");
  } else if (mode == "chatter") {
    stub_out("starting\nproposal read\n  ready  " + id + "  \r\n");
  } else if (mode == "wrong") {
    stub_out("ready 000000000000000000000000\n");
  } else if (mode == "wrong-first") {
    stub_out("ready 000000000000000000000000\nready " + id + "\n");
  } else if (mode == "twice") {
    stub_out("ready x ready " + id + "\n");
  } else if (mode == "non-utf8") {
    stub_out("\xff\xfe\nready " + id + "\n");
  } else if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  } else if (mode == "slow" || mode == "slow-hang") {
    const long ms = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    for (int i = 0; i < 30; ++i) {
      stub_out("working\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    if (mode == "slow-hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    stub_out("ready " + id + "\n");
  } else if (mode == "busy") {
    const long ms = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    volatile unsigned long long turns = 0;
    while (std::chrono::steady_clock::now() < until) turns = turns + 1;
    stub_out("ready " + id + "\n");
  }
  // "silent" and every answer: a moment's work, then the end.
  return 0;
}
