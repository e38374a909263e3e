#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Scalar names shared by records and signal signatures; each is registered with
// Qt's meta-type system under its own name at start-up.
using Int = std::int32_t;
using uInt = std::uint32_t;
using Int32 = std::int32_t;
using uInt32 = std::uint32_t;
using uInt8 = std::uint8_t;
using ctchar = char;
// Narrow text: GB18030 bytes (see base/textcodec.h), never UTF-8.
using string_t = std::string;

using IdList = std::vector<uInt>;
