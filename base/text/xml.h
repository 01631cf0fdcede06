// Escaping for XML documents that we write ourselves.
#pragma once

#include <string>
#include <string_view>

namespace hv::text {

// Text for XML character data or an attribute value: & < > " ' become
// their entities (&amp; &lt; &gt; &quot; &apos;) in one pass.
std::string XMLEscape(std::string_view s);

}  // namespace hv::text
