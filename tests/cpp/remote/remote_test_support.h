// Helpers shared by the remote node tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "krv/data_stream.h"
#include "krv/remote.h"
#include "support/test_helpers.h"

namespace krvtest {

// A new empty directory under /tmp.
inline std::string freshDir() {
    char pattern[] = "/tmp/krv_remote_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    return made ? made : "";
}

// The whole text of the file at `path` ("" when it cannot be read).
inline std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The body of a login request.
inline std::string loginBody(const std::string& user, const std::string& password,
                             int version = krv::remote::PROTOCOL_VERSION) {
    krv::DataOutputStream out(krv::DataOutputStream::InMemory{}, 64);
    out.writeChar(krv::remote::REQUEST_LOGIN);
    out.writeInt(version);
    out.writeText(user);
    out.writeText(password);
    return std::string(out.getBuffer(), out.size());
}

// A request frame: the body's length, then the body.
inline std::string frame(const std::string& body) {
    uint64_t length = body.size();
    return std::string(reinterpret_cast<const char*>(&length), sizeof(length)) + body;
}

}  // namespace krvtest
