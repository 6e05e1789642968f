// Certificates for TLS tests, made with the openssl tool in a directory of their own: a private
// CA ("ca"), a CA nobody trusts ("other"), and server certificates signed by them:
//   "good"       by ca, for IP 127.0.0.1;
//   "wrongname"  by ca, for IP 192.0.2.1 and the DNS name given;
//   "untrusted"  by other, for IP 127.0.0.1.
// Path("good.pem"), Path("good.key"), Path("ca.pem"), ... name the files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace maro::testing {

class TestPki {
 public:
  explicit TestPki(const std::string& wrong_name = "gateway.example") {
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=maro-test-ca "
        "-keyout ca.key -out ca.pem");
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca "
        "-keyout other.key -out other.pem");
    MakeServer("good", "ca", "IP:127.0.0.1");
    MakeServer("wrongname", "ca", "IP:192.0.2.1,DNS:" + wrong_name);
    MakeServer("untrusted", "other", "IP:127.0.0.1");
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  void Run(const std::string& command) {
    const std::string full = "cd '" + dir_.str() + "' && (" + command + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << full;
  }
  void MakeServer(const std::string& name, const std::string& ca, const std::string& san) {
    Run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + name +
        ".key -out " + name + ".csr");
    Run("printf 'subjectAltName=" + san + "\\n' > " + name + ".ext");
    Run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
        ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem");
  }
  TempDir dir_;
};

}  // namespace maro::testing
