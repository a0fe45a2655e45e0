#pragma once

#include "fetching/signature.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>

// The maker's signatures, made as "minisign -S" makes them, with the secret
// key "minisign -G" made: the updater and "minisign -V" check them alike.
namespace signing {

// A secret key in memory, wiped when it goes.
class SecretKey {
public:
    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    SecretKey(SecretKey&& other) noexcept;

    signature::KeyId id{};
    std::array<std::uint8_t, 64> key{};  // libsodium's: the seed, then the public key

    // The public half, as the updater's keys hold it.
    signature::PublicKey publicKey() const;
};

// Reads a secret key file; password is asked for only when the key is
// encrypted. KvrError naming the file when it is no minisign secret key or
// the password is wrong.
SecretKey load(const QString& file, const std::function<QByteArray()>& password);

// The public key in a minisign public key file ("minisign -G -p"), or in a
// line of the form KVR_TRUSTED_KEYS takes. KvrError naming the file when it
// holds none.
signature::PublicKey loadPublic(const QString& file);

// The .minisig text for file, its trusted comment naming fileName with the
// time of signing. KvrError naming the file when it cannot be read.
QByteArray sign(const QString& file, const QString& fileName, const SecretKey& key, qint64 timestamp);

}  // namespace signing
