#pragma once
// A TLS identity held by the keychain store: a private key, its certificate and the key's
// label (print name). The key and certificate travel as PEM text, which the TLS layer loads.
#include <string>
#include "platform/values/Value.h"

namespace telvo::keychain {

struct Identity {
    std::string label;           // the private key's label
    std::string privateKeyPEM;   // "-----BEGIN PRIVATE KEY-----..."
    std::string certificatePEM;  // "-----BEGIN CERTIFICATE-----..."

    bool operator==(const Identity&) const = default;

    // The identity as one property-list value, the form a TLS settings dictionary carries in
    // its certificate array: data holding the key's PEM followed by the certificate's PEM.
    Value asValue() const { return Value::data(privateKeyPEM + certificatePEM); }
};

// Whether a TLS session can present the identity: its key and certificate both read, and the
// certificate belongs to the key.
bool isUsable(const Identity& identity);

}  // namespace telvo::keychain
