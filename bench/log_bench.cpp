// `tcg-sim log` of a 16 MiB event log of 508,000 records (bench/make_log.py)
// beside tpm2_eventlog of tpm2-tools on the same file: scripts/bench.sh runs
// each under /usr/bin/time and hands in seconds and peak memory as
// --figure=log.NAME.seconds and log.NAME.max_rss_mb. The ratio is tcg-sim's
// figure over tpm2_eventlog's: at or below 1 is the target.
#include "bench/table.h"

namespace {

using bench::External;

const bool kRows = bench::AddRows({
    {7, "tcg-sim log, text", External("log.text.seconds"), "s", "tpm2_eventlog",
     External("log.tpm2_eventlog.seconds")},
    {7, "tcg-sim log --json", External("log.json.seconds"), "s", "tpm2_eventlog",
     External("log.tpm2_eventlog.seconds")},
    {7, "tcg-sim log, text: peak memory (max RSS)", External("log.text.max_rss_mb"), "MB", "tpm2_eventlog",
     External("log.tpm2_eventlog.max_rss_mb")},
    {7, "tcg-sim log --json: peak memory (max RSS)", External("log.json.max_rss_mb"), "MB", "tpm2_eventlog",
     External("log.tpm2_eventlog.max_rss_mb")},
});

}  // namespace
