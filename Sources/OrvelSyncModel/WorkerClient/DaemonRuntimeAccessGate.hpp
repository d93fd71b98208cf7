#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace orvel::sync_model {

class DaemonRuntimeAccessGate;

// One admitted connection to the worker. Returns its slot on the first
// release() or when destroyed.
class DaemonRuntimeAccessLease {
public:
    DaemonRuntimeAccessLease(const DaemonRuntimeAccessLease&) = delete;
    DaemonRuntimeAccessLease& operator=(const DaemonRuntimeAccessLease&) = delete;
    ~DaemonRuntimeAccessLease();

    void release();
    bool isHeld() const;

    // Registers what ends this connection when the gate closes (a status
    // stream closes its socket). Returns false, without registering, when the
    // gate is already closed: the caller then ends the connection itself.
    bool setRevocationHandler(std::function<void()> handler);

private:
    friend class DaemonRuntimeAccessGate;
    DaemonRuntimeAccessLease(std::shared_ptr<DaemonRuntimeAccessGate> gate, std::uint64_t id);

    mutable std::mutex lock_;
    std::shared_ptr<DaemonRuntimeAccessGate> gate_;
    std::uint64_t id_;
};

// Admits or refuses every connection to the worker and counts those in
// progress, so that worker access can be closed, drained and reopened around
// a transition. Closing admission also ends every open status stream, which
// would otherwise hold its lease for as long as the worker keeps it open; a
// drain therefore waits only for single requests, each bounded by its own
// deadline.
class DaemonRuntimeAccessGate : public std::enable_shared_from_this<DaemonRuntimeAccessGate> {
public:
    static std::shared_ptr<DaemonRuntimeAccessGate> make();

    // Throws DaemonError::daemonUnreachable() when the gate is closed.
    std::unique_ptr<DaemonRuntimeAccessLease> acquire();
    // Refuses new leases and ends the connections that registered a
    // revocation handler; existing single requests stay valid.
    void closeAdmission();
    // Blocks until no lease is held. Requires a closed gate.
    void drain();
    void closeAndDrain();
    void open();

    bool isClosed() const;
    std::int64_t activeReaders() const;

private:
    friend class DaemonRuntimeAccessLease;
    DaemonRuntimeAccessGate() = default;

    void releaseSlot(std::uint64_t id);
    bool registerRevocation(std::uint64_t id, std::function<void()> handler);

    mutable std::mutex mutex_;
    std::condition_variable condition_;
    bool isClosed_ = false;
    std::int64_t activeReaders_ = 0;
    std::uint64_t nextLeaseID_ = 0;
    std::map<std::uint64_t, std::function<void()>> revocations_;
};

}  // namespace orvel::sync_model
