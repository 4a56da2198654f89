#pragma once
// Entity coding of values: the file holds 7-bit text, values hold single bytes.
#include <string>
#include <string_view>

namespace storage::detail {

// The five entities for " & ' < >, and &#xHH; for control bytes and bytes 128-255.
std::string EncodeXmlText(std::string_view text);
// The five entities in any case, &#ddd; &#xhh; &#Xhh; up to 255; any other "&" stays.
std::string DecodeXmlText(std::string_view text);

}  // namespace storage::detail
