// A node's requests after login (remote/node_request.h).
#include "remote/node_request.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <unordered_map>

#include "krv/kalvero_lib.h"
#include "krv/marshal.h"
#include "krv/remote.h"

namespace krv {
namespace remote {

namespace {

void expect(IO_ERR e) {
    if (e != OK) throw BadRequest("Malformed request.");
}

// The number in the first line of the file at `path`, or 0.
uint64_t numberIn(const char* path) {
    std::ifstream in(path);
    uint64_t n = 0;
    return in >> n ? n : 0;
}

}  // namespace

Request parseRequest(const char* data, size_t size) {
    DataInputStream in(data, size);
    Request request;
    expect(in.readChar(request.kind));
    if (request.kind != REQUEST_SCRIPT && request.kind != REQUEST_CALL) throw BadRequest("Unknown request.");
    expect(in.readText(request.text));
    int count = 0;
    expect(in.readInt(count));
    if (count < 0) throw BadRequest("Malformed request.");
    for (int i = 0; i < count; ++i) {
        if (request.kind == REQUEST_SCRIPT) {
            request.names.emplace_back();
            expect(in.readText(request.names.back()));
        }
        ConstantSP value;
        const IO_ERR e = marshal::read(in, value);
        if (e == TOO_DEEP) throw BadRequest(marshal::tooDeepText("A value of the request"));
        if (e != OK) throw BadRequest("Malformed value in the request.");
        request.values.push_back(std::move(value));
    }
    if (in.knownRemaining() != 0) throw BadRequest("Malformed request.");
    return request;
}

ConstantSP runRequest(const SmartPointer<Session>& session, Request& request) {
    if (request.kind == REQUEST_CALL) return KalveroLib::execute(session, request.text, request.values);
    if (request.names.empty()) return KalveroLib::execute(session, request.text);
    std::unordered_map<std::string, ConstantSP> vars;
    for (size_t i = 0; i < request.names.size(); ++i) vars[request.names[i]] = request.values[i];
    return KalveroLib::execute(session, request.text, vars);
}

std::string memoryBudgetText(uint64_t limit) {
    constexpr uint64_t MIB = uint64_t(1) << 20;
    const std::string size = limit % MIB == 0 ? std::to_string(limit / MIB) + " MiB" : std::to_string(limit) + " bytes";
    return "The request was stopped: it ran past its memory budget of " + size + ".";
}

uint64_t defaultRequestMemory() {
    constexpr uint64_t MIB = uint64_t(1) << 20;
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    uint64_t machine = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
    // A control group's limit, when lower, is the machine the node has
    // (cgroup v2, else v1; "max" and v1's huge "no limit" read as no limit).
    for (const char* limitFile : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        const uint64_t limit = numberIn(limitFile);
        if (limit > 0 && (machine == 0 || limit < machine)) machine = limit;
    }
    if (machine == 0) machine = uint64_t(4) << 30;
    // Sixteen requests at once within a quarter of it, in whole MiB.
    return std::max<uint64_t>(machine / 64 / MIB, 16) * MIB;
}

}  // namespace remote
}  // namespace krv
