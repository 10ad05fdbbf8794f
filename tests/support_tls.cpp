// A private CA and server certificates for the TLS tests, made with openssl.
#include "support.hpp"

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace kwtest
{

namespace
{

// args[0] must be the subcommand, as the error message names it. An openssl that cannot be started
// also throws, through status 127.
void openssl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv, {}, 30000ms);
    if (r.status != 0)
        throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

// A self-signed CA in its own folder, ready for `openssl ca`.
std::string make_ca(const std::string &dir, const std::string &name)
{
    std::string home = dir + "/" + name;
    mkdir(home.c_str(), 0755);
    // `openssl ca` needs its database to exist, even if empty.
    std::ofstream(home + "/index.txt");
    // The serial is read as hexadecimal, so the first certificate gets 0x1000. Each temporary
    // stream closes at the end of its statement, before openssl reads the file.
    std::ofstream(home + "/serial") << "1000\n";
    // copy_extensions carries subjectAltName from the request into the certificate, which would
    // otherwise lack the host names. The policy asks for a common name and nothing else.
    std::ofstream(home + "/ca.cnf") << "[ca]\ndefault_ca = this\n"
                                       "[this]\ndatabase = "
                                    << home << "/index.txt\nnew_certs_dir = " << home << "\ncertificate = " << home
                                    << "/ca.crt\nprivate_key = " << home << "/ca.key\nserial = " << home
                                    << "/serial\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                                       "unique_subject = no\n[any]\ncommonName = supplied\n";
    // -nodes leaves the key unencrypted, so no later signing stops for a passphrase.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             home + "/ca.key", "-out", home + "/ca.crt", "-days", "3650", "-subj", "/CN=kwharvest " + name});
    return home;
}

// A server certificate from the CA in ca_home, for the names in san, valid
// from start to end (YYYYMMDDHHMMSSZ).
TlsFiles issue(const std::string &dir, const std::string &ca_home, const std::string &name, const std::string &san,
               const std::string &start, const std::string &end)
{
    // The files are named after `name`, so each name must be used once per folder or the earlier
    // files are overwritten.
    TlsFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    std::string request = dir + "/" + name + ".csr";
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", files.key, "-out",
             request, "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san});
    // `ca` takes explicit start and end dates, which allows a certificate that has already
    // expired; -batch signs without asking for confirmation.
    openssl({"ca", "-batch", "-notext", "-config", ca_home + "/ca.cnf", "-in", request, "-out", files.cert,
             "-startdate", start, "-enddate", end});
    // mosquitto, started as root, reads them as its own user.
    chmod(files.key.c_str(), 0644);
    return files;
}

} // namespace

TestPki::TestPki()
{
    // Other users must be able to enter the folder to reach the files in it.
    chmod(dir.path.c_str(), 0755);
    const std::string here = "DNS:localhost,IP:127.0.0.1";
    const std::string from = "20200101000000Z", until = "20991231000000Z";
    std::string trusted = make_ca(dir.path, "test-ca");
    std::string stranger = make_ca(dir.path, "other-ca");
    ca = trusted + "/ca.crt";
    ca_dir = dir.path + "/system-store";
    mkdir(ca_dir.c_str(), 0755);
    std::ofstream(ca_dir + "/test-ca.pem") << slurp(ca);
    // OpenSSL looks up a CA in a directory by a link named after the subject's hash. rehash makes
    // these links, so the .pem file has to be there first.
    openssl({"rehash", ca_dir});
    good = issue(dir.path, trusted, "good", here, from, until);
    // This and the next two each differ from `good` in one respect, so a refusal has one cause:
    // here the host name, then the end date (31 days after the start), then the signing CA.
    wrong_host = issue(dir.path, trusted, "wrong-host", "DNS:other.example", from, until);
    expired = issue(dir.path, trusted, "expired", here, from, "20200201000000Z");
    unknown_ca = issue(dir.path, stranger, "unknown-ca", here, from, until);
}

} // namespace kwtest
