# The libFuzzer harnesses, for the scripts that build and run them
# (scripts/fuzz.sh, scripts/cluster_fuzz_check.sh, .clusterfuzzlite/build.sh):
# the driver's (a hostile caller's SMIs, a hostile TPM) and those of the
# tool's own inputs (a board file, a scenario file, an event log). The seeds
# of <h> are fuzz/corpus/<h>; its options file and dictionary are in fuzz/.
harnesses=(smi_fuzzer tpm_fuzzer tool_board tool_scenario tool_log)

harness_options() {
  case "$1" in
    tool_*) echo tool.options ;;
    *) echo libfuzzer.options ;;
  esac
}

harness_dictionary() {
  case "$1" in
    tool_log) echo tool_log.dict ;;
    tool_*) echo tool_json.dict ;;
    *) echo tcg.dict ;;
  esac
}

# The input size the harness's options file sets.
harness_max_len() {
  sed -n 's/^max_len *= *//p' "$(dirname "${BASH_SOURCE[0]}")/$(harness_options "$1")"
}
