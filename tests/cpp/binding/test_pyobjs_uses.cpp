// The uses of the Python object cache against its release: a release waits
// for a use on another thread, never frees a record a use still holds, and
// an outermost use is refused while uses are closed (the runtime's stop).
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/exceptions.h"
#include "core/pybind.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;
using namespace pybind_kalvero;

namespace {

bool isBuiltinList(const PyObjectsUse& use) { return use.stdlib.listType.is(py::module_::import("builtins").attr("list")); }

}  // namespace

// A thread holds a use with the GIL released (a conversion whose Python code
// let other threads run). The release, started after it, waits for it: the
// thread finds the record still published and readable once it has the GIL
// again, and the release ends only after its use has.
TEST(PyObjectsUses, ReleaseWaitsForAUseOnAnotherThread) {
    releasePyObjectCache();
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, releasing = false, publishedAfter = false, readable = false, ended = false;
    std::thread user([&] {
        py::gil_scoped_acquire gil;
        {
            const auto& cache = getPyObjects();
            {
                py::gil_scoped_release released;
                std::unique_lock<std::mutex> lock(mutex);
                entered = true;
                changed.notify_all();
                changed.wait(lock, [&] { return releasing; });
            }
            // The GIL comes back only once the release waits without it.
            publishedAfter = hasPyObjects();
            readable = isBuiltinList(cache);
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
    });
    {
        py::gil_scoped_release released;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entered; });
        releasing = true;
        changed.notify_all();
    }
    {
        const PyObjectUsesClosed closed("stopping");
        releasePyObjectCache();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(ended);
    }
    {
        py::gil_scoped_release released;
        user.join();
    }
    EXPECT_TRUE(publishedAfter);
    EXPECT_TRUE(readable);
    EXPECT_FALSE(hasPyObjects());
}

// While uses are closed an outermost use is refused with the closing text;
// one nested in a use under way goes on. Closings nest.
TEST(PyObjectsUses, OutermostUseIsRefusedWhileClosed) {
    const auto& outer = getPyObjects();
    {
        const PyObjectUsesClosed closed("Please initialize Kalvero runtime first");
        const auto& inner = getPyObjects();
        EXPECT_EQ(&inner.record, &outer.record);
        std::string refused;
        std::thread other([&] {
            py::gil_scoped_acquire gil;
            try {
                const auto& cache = getPyObjects();
                (void)cache;
            } catch (const BindInterfaceException& e) {
                refused = e.what();
            }
        });
        {
            py::gil_scoped_release released;
            other.join();
        }
        EXPECT_EQ(refused, "Please initialize Kalvero runtime first");
        {
            const PyObjectUsesClosed again("a second stop");
            std::thread third([&] {
                py::gil_scoped_acquire gil;
                try {
                    const auto& cache = getPyObjects();
                    (void)cache;
                } catch (const BindInterfaceException& e) {
                    refused = e.what();
                }
            });
            py::gil_scoped_release released;
            third.join();
        }
        EXPECT_EQ(refused, "Please initialize Kalvero runtime first");
    }
    std::thread open([&] {
        py::gil_scoped_acquire gil;
        EXPECT_TRUE(isBuiltinList(getPyObjects()));
    });
    py::gil_scoped_release released;
    open.join();
}

// A release made within a use of the calling thread's own (the stop called
// from code a conversion ran) unpublishes the record but keeps it for the use.
TEST(PyObjectsUses, ARecordInUseIsUnpublishedButKept) {
    const auto& cache = getPyObjects();
    releasePyObjectCache();
    EXPECT_FALSE(hasPyObjects());
    EXPECT_TRUE(isBuiltinList(cache));
    // The next use builds a new record.
    EXPECT_NE(&getPyObjects().record, &cache.record);
    EXPECT_TRUE(hasPyObjects());
}
