# Seconds each CTest entry takes on two idle cores in a cold run, as many entries at once
# as scripts/test runs there: written by scripts/measure-test-costs, not by hand. Each
# entry's COST and TIMEOUT follow from its figure (kelvo_entry_timeouts in
# cmake/kelvo_test_costs.cmake); an entry without one counts as a minute.
set(kelvo_entry_costs_linux)
set(kelvo_entry_costs_windows)
