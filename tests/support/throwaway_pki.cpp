/*
 * Builds a small certificate authority and four server certificates by running openssl commands in
 * sequence in a new directory. The file names in the commands are relative, as run_shell changes
 * to that directory first.
 */
#include "tests/support/throwaway_pki.h"

#include "tests/support/shell_command.h"
#include "tests/support/valtro_process.h"

namespace {

// Elliptic-curve keys: made in milliseconds, unlike RSA ones.
constexpr const char* new_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// Makes a request with the shared server key and has the authority sign it. The host name goes
// into an extension file, because x509 -req does not by itself copy extensions from the request.
// The steps are joined with &&, so the first failing one gives the status.
std::string sign_command(const std::string& name, const std::string& days, const std::string& out) {
    return "printf 'subjectAltName=DNS:" + name + "\\n' > " + out + ".ext && openssl req -new -key server.key -subj '/CN=" +
           name + "' -out " + out + ".csr && openssl x509 -req -in " + out +
           ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " + days + " -extfile " + out + ".ext -out " + out;
}

}  // namespace

throwaway_pki make_throwaway_pki() {
    throwaway_pki p;
    p.dir = make_work_dir(false);
    // The order matters: signing needs ca.pem, ca.key and server.key from the first two commands.
    const std::string commands[] = {
        "openssl req -x509 " + std::string(new_key) + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=valtro test CA'",
        "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out server.key",
        sign_command("localhost", "2", "localhost.pem"),
        sign_command("other.invalid", "2", "other.pem"),
        // A validity that ended before it began: expired at once.
        sign_command("localhost", "-1", "expired.pem"),
        "openssl req -x509 -key server.key -subj '/CN=localhost' -addext 'subjectAltName=DNS:localhost' -days 2 "
        "-out self.pem",
    };
    for (const std::string& command : commands) {
        const command_result r = run_shell(command, p.dir);
        if (r.status != 0) {
            // The file paths are still empty on this return; only dir and error are set.
            p.error = command + ": " + r.errors;
            return p;
        }
    }
    p.ca_file = p.dir + "/ca.pem";
    p.localhost_cert = p.dir + "/localhost.pem";
    p.localhost_key = p.dir + "/server.key";
    p.other_cert = p.dir + "/other.pem";
    p.expired_cert = p.dir + "/expired.pem";
    p.self_signed_cert = p.dir + "/self.pem";
    return p;
}
