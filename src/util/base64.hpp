#pragma once
// Base64 with the standard alphabet (RFC 4648) and "=" padding.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The encoding of len bytes: 4 * ceil(len / 3) characters; empty for no bytes.
std::string base64_encode(const void *data, size_t len);
std::string base64_encode(std::string_view bytes);
// The decoded bytes: trailing "=" are dropped, then floor(remaining * 3 / 4) bytes are
// produced. Lenient by design: characters outside the alphabet count as 0 and no
// error is reported.
std::vector<unsigned char> base64_decode(std::string_view text);
