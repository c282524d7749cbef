// _brenlow_seal: the Ed25519 key that signs brenlow's checkpoints, through OpenSSL's EVP
// interface (the libcrypto the build already bundles). Keys travel as PEM: the private key as
// PKCS#8, the public one as SubjectPublicKeyInfo, the forms `openssl pkey` and `openssl
// pkeyutl` read. Every failure is a RuntimeError carrying OpenSSL's own reason.
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

constexpr std::size_t signature_size = 64;

// `what` failed: the error with OpenSSL's reason for it (its queue emptied, so that no stale
// reason is told with a later failure).
[[noreturn]] void fail(const std::string &what) {
    std::string reason;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reason = text; // the last one queued is the nearest to the call
    }
    throw std::runtime_error("_brenlow_seal: " + what + (reason.empty() ? "" : " (" + reason + ")"));
}

// A memory BIO reading `data`, which must outlive it.
Bio reading(const std::string &data) {
    Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) {
        fail("cannot make a memory buffer");
    }
    return bio;
}

py::bytes written(BIO *bio) {
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return py::bytes(data, static_cast<std::size_t>(size));
}

Bio writing() {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        fail("cannot make a memory buffer");
    }
    return bio;
}

// A key of one kind (`read`: PEM_read_bio_PrivateKey or PEM_read_bio_PUBKEY) from its PEM.
using PemReader = EVP_PKEY *(*)(BIO *, EVP_PKEY **, pem_password_cb *, void *);

Key read_key(const std::string &pem, PemReader read, const char *which) {
    Bio bio = reading(pem);
    Key key(read(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        fail(std::string("cannot read the ") + which + " key");
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        throw std::runtime_error(std::string("_brenlow_seal: the ") + which + " key is not an Ed25519 key");
    }
    return key;
}

Key private_key(const std::string &pem) { return read_key(pem, PEM_read_bio_PrivateKey, "private"); }

Key public_key(const std::string &pem) { return read_key(pem, PEM_read_bio_PUBKEY, "public"); }

py::bytes public_pem_of(EVP_PKEY *key) {
    Bio bio = writing();
    if (PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        fail("cannot write the public key");
    }
    return written(bio.get());
}

// A new key: (private key PEM, public key PEM).
py::tuple make_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        fail("cannot make an Ed25519 key");
    }
    Bio bio = writing();
    if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("cannot write the private key");
    }
    return py::make_tuple(written(bio.get()), public_pem_of(key.get()));
}

// The public key of a private key, PEM.
py::bytes public_pem(const std::string &private_pem) { return public_pem_of(private_key(private_pem).get()); }

// The 64-byte Ed25519 signature of `data` (the whole message: Ed25519 hashes it itself).
py::bytes sign(const std::string &private_pem, const std::string &data) {
    Key key = private_key(private_pem);
    Digest context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        fail("cannot begin a signature");
    }
    unsigned char signature[signature_size];
    std::size_t size = sizeof signature;
    if (EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char *>(data.data()),
                       data.size()) != 1) {
        fail("cannot sign");
    }
    return py::bytes(reinterpret_cast<const char *>(signature), size);
}

// Whether `signature` is the public key's signature of `data`; a key that cannot be read is an
// error, a signature that does not match (of any length) is false.
bool verify(const std::string &public_pem, const std::string &data, const std::string &signature) {
    Key key = public_key(public_pem);
    Digest context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        fail("cannot begin a verification");
    }
    const int matched = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                                         signature.size(), reinterpret_cast<const unsigned char *>(data.data()),
                                         data.size());
    ERR_clear_error(); // a mismatch queues a reason; it is an answer here, not a failure
    return matched == 1;
}

// The public key's DER (SubjectPublicKeyInfo), which its fingerprint is the SHA-256 of. Written
// into a buffer of its own (OPENSSL_free would keep this file's path in the module).
py::bytes public_der(const std::string &public_pem) {
    Key key = public_key(public_pem);
    const int size = i2d_PUBKEY(key.get(), nullptr);
    if (size <= 0) {
        fail("cannot encode the public key");
    }
    std::string der(static_cast<std::size_t>(size), '\0');
    unsigned char *end = reinterpret_cast<unsigned char *>(der.data());
    if (i2d_PUBKEY(key.get(), &end) != size) {
        fail("cannot encode the public key");
    }
    return py::bytes(der);
}

} // namespace

PYBIND11_MODULE(_brenlow_seal, module) {
    module.doc() = "Ed25519 keys and signatures through OpenSSL, for brenlow's signed checkpoints.";
    module.def("make_key", &make_key, "Makes a new Ed25519 key: returns (private key, public key), both PEM bytes.");
    module.def("public_pem", &public_pem, "The public key (PEM bytes) of a private key given as PEM bytes.",
               py::arg("private_pem"));
    module.def("sign", &sign, "The 64-byte Ed25519 signature of data with the private key (PEM bytes).",
               py::arg("private_pem"), py::arg("data"));
    module.def("verify", &verify,
               "True when signature is the Ed25519 signature of data by the public key (PEM bytes); "
               "False for any other signature. A key that cannot be read raises RuntimeError.",
               py::arg("public_pem"), py::arg("data"), py::arg("signature"));
    module.def("public_der", &public_der, "The public key's DER (SubjectPublicKeyInfo) from its PEM bytes.",
               py::arg("public_pem"));
}
