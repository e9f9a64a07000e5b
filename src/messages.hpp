// SPDX-License-Identifier: MIT
#pragma once

// Everything the tool says. Scripts match these texts: change none of them.
namespace relinx::messages {

inline constexpr char kBanner[] =
    "RELINX " RELINX_VERSION " - line rewriter - Copyright (c) 2026 The Relinx developers\n\n";
inline constexpr char kUsage[] = "Usage: RELINX sourcefile destfile searchstring replacestring\n";
inline constexpr char kSourceOpen[] = "Source File Open Error.\n";
inline constexpr char kDestinationOpen[] = "Destination File Open Error.\n";
inline constexpr char kSameFile[] = "Source And Destination Are The Same File.\n";
inline constexpr char kSourceRead[] = "Source File Read Error.\n";
inline constexpr char kDestinationWrite[] = "Destination File Write Error.\n";
inline constexpr char kOutOfMemory[] = "Out Of Memory.\n";
// Windows only: a text holds a lone surrogate, which no UTF-8 byte string
// can stand for.
inline constexpr char kTextNotUnicode[] = "Search Or Replace Text Is Not Valid Unicode.\n";

}  // namespace relinx::messages
