// A throwaway self-signed certificate for localhost and 127.0.0.1, made with
// the openssl command, for a TLS port of a test's nginx.
#pragma once

#include <string>

struct tls_certificate {
    std::string certificate;  // PEM file
    std::string key;          // PEM file, unencrypted
};

// Writes cert.pem and key.pem into `dir`; empty paths when openssl failed.
tls_certificate make_self_signed_certificate(const std::string& dir);
