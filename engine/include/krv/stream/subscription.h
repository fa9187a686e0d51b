// Local subscriptions to shared stream tables, served by a pool of worker
// threads.
//
// The pool holds min(8, hardware threads) workers and starts with the first
// subscription. Per topic, rows reach the handler in offset order, each once;
// a handler that throws is counted as failed and delivery goes on. Appends
// never wait for subscribers: the table keeps the backlog and a worker copies
// each call's rows out under the table's lock, then calls the handler with no
// engine lock held.
#pragma once

#include <chrono>

#include <memory>
#include <string>

#include "krv/constant.h"

namespace krv {

struct SubscriptionRequest {
    std::string server;       // must be empty: subscriptions are local
    std::string tableName;    // a shared stream table
    std::string actionName;
    long long offset = -1;    // n >= 0: row n; -1: the next row; -2: after the persisted offset
    ConstantSP handler;       // a function definition or a table
    bool msgAsTable = false;
    long long batchSize = 0;
    long long throttle = 1;   // whole seconds
    long long hash = -1;
    ConstantSP filter;        // empty: no filter
    bool persistOffset = false;
    bool timeTrigger = false;
    bool handlerNeedMsgId = false;
    bool udp = false;
};

class SubscriptionManager {
public:
    static SubscriptionManager& instance();

    // The topic "node/table[/action]"; throws RuntimeException on refusal.
    std::string subscribe(const SubscriptionRequest& request);
    // Ends the subscription of `topic`, from any thread, the handler's own
    // included. No handler call starts after it returns, and it never waits
    // for the call in progress: a thread holding a lock the handler needs
    // (such as Python's GIL) cannot deadlock here. Undelivered rows are
    // dropped. Throws RuntimeException for an unknown topic.
    void unsubscribe(const std::string& topic, bool removeOffset);
    // The last row handed to the handler (by a call that started, finished
    // or not); -1 before any call or for an unknown topic. After unsubscribe
    // it stays readable and no longer changes: the rows after it were never
    // handed over, so a new subscription from the next row neither repeats
    // nor skips a row.
    long long processedOffset(const std::string& topic) const;
    // Deletes the persisted offset of the topic.
    void removeOffset(const std::string& topic);
    // One row per subscription (the "subWorkers" statistics).
    ConstantSP workerStats() const;
    // Ends every subscription as unsubscribe does (persisted offsets are
    // saved), keeping the workers for later subscriptions; never waits for a
    // handler call in progress. The runtime's stop calls it.
    void unsubscribeAll();
    // Cancels every subscription and ends the workers (process exit): each
    // is joined once its handler call in progress returns, for at most
    // `bound` in all; a worker still in a handler call then is let go
    // (never joined or freed) and ends with the process.
    void stopAll(std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

    // The node part of topics: the alias, or "<local>" when none is set.
    static void setNodeAlias(const std::string& alias);
    static std::string nodeAlias();
    static std::string topicOf(const std::string& table, const std::string& action);

    struct Impl;

private:
    SubscriptionManager();
    std::unique_ptr<Impl> impl_;
};

}  // namespace krv
