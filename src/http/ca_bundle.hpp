#pragma once
// The public root store compiled into the program: the trust of last resort
// when the machine has no readable CA file. Regenerate the data source with
// tools/embed_ca.py.

#include <cstddef>

// PEM text of every certificate, NUL-terminated; size excludes the NUL.
extern const char http_ca_bundle_pem[];
extern const size_t http_ca_bundle_pem_size;
extern const int http_ca_bundle_cert_count;
