// Remote sessions and connections: scripts run on another engine node
// through the engine's remote-run operator on a local session.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/pybind.h"
#include "krv/constant.h"
#include "krv/function_def.h"
#include "session/session.h"

namespace pybind_kalvero {

// Runs exec on the remote node named by its handle; call, variable and
// undef are refused.
class RemoteSession : public TervaneSession {
public:
    RemoteSession(EngineSession session, krv::ConstantSP handle)
        : TervaneSession(std::move(session), false), handle_(std::move(handle)) {}
    RemoteSession(const RemoteSession&) = default;

    pybind11::object exec(const std::string& script, pybind11::object vars) override;
    pybind11::object call(const std::string& name, pybind11::tuple args) override;
    bool vars(pybind11::dict variables) override;
    void undef(const std::string& name) override;

    const krv::ConstantSP& handle() const { return handle_; }

private:
    krv::ConstantSP handle_;
};

// Never entered and lends neither a session nor a heap, so it never becomes
// a thread's current connection.
class RemoteConnection : public TervaneConnection {
public:
    // Over a new local session and the handle of a remote node.
    explicit RemoteConnection(krv::ConstantSP handle);
    ~RemoteConnection() override;

    // The engine's handle of the node at host:port (xdb); its refusal propagates.
    static std::shared_ptr<RemoteConnection> connect(const std::string& host, int port, const std::string& user,
                                                     const std::string& password);

    pybind11::object enter() override;
    void exit() override;
    pybind11::object sql(const std::string& script, pybind11::object vars) override;
    SessionGuard getSessionGuard() override;
    krv::Heap* getHeap() override;
    pybind11::object session() override;

    const krv::ConstantSP& handle() const { return remoteSession_.handle(); }

private:
    RemoteSession remoteSession_;
    krv::FunctionDefSP runSql_;
};

}  // namespace pybind_kalvero
