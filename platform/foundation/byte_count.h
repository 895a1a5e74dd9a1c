#pragma once
#include <cstdint>
#include <string>

namespace pf {

// A byte count for display, in the file style of the platform's byte-count
// formatter: decimal units (1 KB = 1000 bytes), "Zero KB" for 0, "1 byte",
// "999 bytes", whole kilobytes ("12 KB"), one fraction digit for megabytes
// ("1.2 MB") and up to two above ("12.34 GB"); trailing fraction zeros are
// dropped and halves round to even.
std::string formatByteCount(std::int64_t bytes);

}  // namespace pf
