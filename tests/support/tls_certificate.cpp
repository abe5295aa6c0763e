#include "tests/support/tls_certificate.h"

#include "tests/support/program_run.h"

tls_certificate make_self_signed_certificate(const std::string& dir) {
    tls_certificate made{dir + "/cert.pem", dir + "/key.pem"};
    // An EC key: made in milliseconds, where RSA takes a noticeable while.
    const program_result r = run_program(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
         "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", made.key,
         "-out", made.certificate},
        30000);
    if (r.status != 0) return {};
    return made;
}
