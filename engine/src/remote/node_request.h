// A node's requests after login: read from their bytes, run in the
// connection's session, each under a memory budget of its own.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "krv/constant.h"
#include "krv/session.h"

namespace krv {
namespace remote {

struct Request {
    char kind = 0;
    std::string text;  // script or function name
    std::vector<std::string> names;
    std::vector<ConstantSP> values;
};

// A request whose bytes are not a request; what() is the answer.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The request in `size` bytes at `data`; throws BadRequest.
Request parseRequest(const char* data, size_t size);

// Runs the request in `session` and returns its result.
ConstantSP runRequest(const SmartPointer<Session>& session, Request& request);

// The answer to a request whose memory budget of `limit` bytes refused an allocation.
std::string memoryBudgetText(uint64_t limit);

}  // namespace remote
}  // namespace krv
