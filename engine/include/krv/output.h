// Where a session reports: results of calls by name, messages, progress.
#pragma once

#include <string>

#include "krv/constant.h"
#include "krv/mutex.h"

namespace krv {

class Output {
public:
    // Time a run took, in milliseconds.
    virtual bool timeElapsed(long long milliseconds) = 0;
    // A value the session produced (e.g. the result of Session::run).
    virtual bool write(const ConstantSP& value) = 0;
    virtual bool message(const std::string& text) = 0;
    virtual void enableIntermediateMessage(bool enabled) = 0;
    virtual bool start() = 0;
    virtual bool start(const std::string& text) = 0;
    // The done/writeReady/flush results are error codes: 0 means success.
    virtual int done() = 0;
    virtual int done(const std::string& text) = 0;
    virtual int writeReady() = 0;
    virtual ~Output() = default;
    virtual void close() = 0;
    virtual int getOutputType() const = 0;
    virtual void setWindow(INDEX offset, INDEX size) = 0;
    virtual int flush() = 0;
};
using OutputSP = SmartPointer<Output>;

// Drops everything except the last value written, which it keeps until the
// next write or takeLastValue(). Starts with the nothing value.
class DummyOutput : public Output {
public:
    DummyOutput();
    ~DummyOutput() override;

    bool timeElapsed(long long) override { return true; }
    bool write(const ConstantSP& value) override;
    bool message(const std::string&) override { return true; }
    void enableIntermediateMessage(bool) override {}
    bool start() override { return true; }
    bool start(const std::string&) override { return true; }
    int done() override { return 0; }
    int done(const std::string&) override { return 0; }
    int writeReady() override { return 0; }
    void close() override {}
    int getOutputType() const override { return -1; }
    void setWindow(INDEX, INDEX) override {}
    int flush() override { return 0; }

    const ConstantSP& getLastValue() const { return lastValue_; }
    // Returns the last value and resets it to the nothing value.
    ConstantSP takeLastValue();

private:
    Mutex mutex_;  // writes of calls that share the output (a misuse) never tear the value
    ConstantSP lastValue_;
};

}  // namespace krv
