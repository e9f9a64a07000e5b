// SPDX-License-Identifier: MIT
#pragma once

// The spill on Windows: a hidden delete-on-close file beside the
// destination or in the Windows folder's Temp, in the order spill_place.hpp
// decides (open_spill_store, file_io.hpp, is made here); and the look that
// order is decided from, whether the destination's volume is a RAM disk.
#include <optional>

namespace relinx {

// Whether the volume that holds `path` is a RAM disk; missing when the
// system will not say.
std::optional<bool> on_ram_disk(const char* path);

}  // namespace relinx
