#pragma once

#include <memory>
#include <string>
#include <string_view>

// An incremental SHA-256 over OpenSSL, for checking downloads against the hub's content hashes.
namespace platform::hub {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal digits; ends the computation.
    std::string hexDigest();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace platform::hub
