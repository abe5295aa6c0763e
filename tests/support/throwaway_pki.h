// A throwaway certificate authority and server certificates made with the
// openssl command in a directory of the test's own, for TLS peers on
// loopback ports.
#pragma once

#include <string>

struct throwaway_pki {
    std::string dir;
    std::string ca_file;          // the authority's certificate, to trust
    std::string localhost_cert;   // for the name localhost, signed by the authority
    std::string localhost_key;
    std::string other_cert;       // for another name, same key
    std::string expired_cert;     // for localhost, no longer valid, same key
    std::string self_signed_cert; // for localhost, signed by itself, same key
    std::string error;            // what failed; empty when everything was made
};

// Makes everything in a fresh directory; check error before use.
throwaway_pki make_throwaway_pki();
