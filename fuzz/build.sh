#!/usr/bin/env bash
# Builds the libFuzzer targets into build/fuzz/. Not part of the CMake presets or CI.
# libstdc++'s <expected> asks for the C++20 concepts level, which clang 16 to 18 implement
# (conditionally trivial destructors included) but do not announce; the define announces it.
# clang 14 lacks those destructors: Debian's clang-16 and libclang-rt-16-dev serve.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${CXX:-$(command -v clang++-16 || echo clang++)}
mkdir -p build/fuzz
flags=(-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
       -g -O1 -fsanitize=fuzzer,address,undefined -Isrc -Itools)
base=(src/kelvo_base/*.cpp src/kelvo_base/os/*.cpp src/kelvo_base/os/posix/*.cpp src/kelvo_rom/*.cpp)
"$CXX" "${flags[@]}" fuzz/image_fuzz.cpp "${base[@]}" -lgcrypt -lgpg-error -o build/fuzz/image_fuzz
"$CXX" "${flags[@]}" fuzz/blz_fuzz.cpp tools/fixtures/blz_encoder.cpp "${base[@]}" -lgcrypt -lgpg-error \
  -o build/fuzz/blz_fuzz
"$CXX" "${flags[@]}" fuzz/version_fuzz.cpp src/kelvo_core/install/versions.cpp "${base[@]}" -lgcrypt -lgpg-error \
  -o build/fuzz/version_fuzz
fixtures=(tools/fixtures/*.cpp)
"$CXX" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -O1 -Isrc -Itools \
  fuzz/make_seeds.cpp "${fixtures[@]}" "${base[@]}" -lgcrypt -lgpg-error -o build/fuzz/make_seeds
build/fuzz/make_seeds build/fuzz/seeds
echo "built build/fuzz/image_fuzz, build/fuzz/blz_fuzz and build/fuzz/version_fuzz; seeds in build/fuzz/seeds"
# The game's model containers: LzS, GAR, ZSI, ZAR and CMB.
assets=(src/kelvo_assets/model_catalog.cpp src/kelvo_assets/water.cpp src/kelvo_assets/name_table.cpp
        src/kelvo_assets/asset_hash.cpp src/kelvo_assets/romfs.cpp tools/fixtures/model_files.cpp
        tools/fixtures/procedural.cpp)
for target in lzs gar zsi zar cmb; do
  "$CXX" "${flags[@]}" "fuzz/${target}_fuzz.cpp" "${assets[@]}" "${base[@]}" -lgcrypt -lgpg-error \
    -o "build/fuzz/${target}_fuzz"
done
# The RomFS reader, with seeds of its own.
"$CXX" "${flags[@]}" fuzz/romfs_fuzz.cpp src/kelvo_assets/romfs.cpp src/kelvo_base/*.cpp src/kelvo_base/os/*.cpp \
  src/kelvo_base/os/posix/*.cpp -lgcrypt -lgpg-error -o build/fuzz/romfs_fuzz
"$CXX" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -O1 -Isrc -Itools \
  fuzz/make_romfs_seeds.cpp tools/fixtures/romfs_level3.cpp src/kelvo_base/*.cpp src/kelvo_base/os/*.cpp \
  src/kelvo_base/os/posix/*.cpp -lgcrypt -lgpg-error -o build/fuzz/make_romfs_seeds
build/fuzz/make_romfs_seeds build/fuzz/seeds
echo "built build/fuzz/romfs_fuzz; seeds in build/fuzz/seeds/romfs"
