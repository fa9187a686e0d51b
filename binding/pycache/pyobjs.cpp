// The Python object cache: the one record, its building, its uses and its release.
#include "pycache/pyobjs.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/exceptions.h"
#include "core/pybind.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// The one cache; empty until built, and again after it is released. Written
// with the GIL held. A plain pointer on purpose: a cache still held at
// process exit is left alone, as its Python objects cannot be released once
// the interpreter is gone.
PyObjectCache* pyObjects = nullptr;

// The threads inside a use, and whether new ones are refused. Lock order:
// the GIL, then the mutex; nothing waits for the GIL while holding it.
struct Uses {
    std::mutex mutex;
    std::condition_variable ended;
    int threads = 0;
    int closers = 0;  // the stops under way (PyObjectUsesClosed)
    std::string closedText;
};

Uses& uses() {
    static Uses* u = new Uses();  // never destroyed: a use may end at exit
    return *u;
}

// How deep the calling thread is in uses; only the outermost one counts.
thread_local int useDepth = 0;

// The records unpublished while a use still held them; kept for the life of
// the process (a few references each), since nothing tells when such a use
// ends without making every use pay for it.
std::vector<PyObjectCache*>& keptRecords() {
    static auto* kept = new std::vector<PyObjectCache*>();
    return *kept;
}

// The imports and version checks come first, in this order, so a missing
// module is reported before any other failure; then each part is filled.
void initPyObjectCache(PyObjectCache& c) {
    importNumpy(c.numpy);
    importPandas(c.pandas);
    findPyarrow(c.pyarrow);
    fillStdlibObjects(c.stdlib);
    fillNumpyObjects(c.numpy);
    fillPandasObjects(c.pandas);
    fillPyarrowObjects(c.pyarrow, c.pandas);
}

// The published record, built first when there is none (GIL held). The
// record returned stays valid while the caller is in a use, also when a stop
// unpublishes it meanwhile.
PyObjectCache* publishedCache() {
    if (pyObjects) return pyObjects;
    // Published only once complete, so no reader sees a half-filled cache; a
    // failure frees what was fetched so far.
    auto cache = std::make_unique<PyObjectCache>();
    initPyObjectCache(*cache);
    // Another thread may have built one while this one ran Python code.
    if (pyObjects) return pyObjects;
    pyObjects = cache.release();
    return pyObjects;
}

// Enters a use on the calling thread (GIL held) and returns the record,
// built when absent. Leaves the use again when it throws.
const PyObjectCache& enterUse() {
    Uses& u = uses();
    if (useDepth == 0) {
        std::lock_guard<std::mutex> lock(u.mutex);
        if (u.closers > 0) throw BindInterfaceException(u.closedText);
        ++u.threads;
    }
    ++useDepth;
    try {
        return *publishedCache();
    } catch (...) {
        if (--useDepth == 0) {
            std::lock_guard<std::mutex> lock(u.mutex);
            --u.threads;
        }
        u.ended.notify_all();
        throw;
    }
}

// Threads other than the caller inside a use (u.mutex held).
int otherThreadsInUse(const Uses& u) { return u.threads - (useDepth > 0 ? 1 : 0); }

}  // namespace

PyObjectsUse::PyObjectsUse() : PyObjectsUse(enterUse()) {}

PyObjectsUse::PyObjectsUse(const PyObjectCache& cache)
    : record(cache), stdlib(cache.stdlib), numpy(cache.numpy), pandas(cache.pandas), pyarrow(cache.pyarrow) {}

PyObjectsUse::~PyObjectsUse() {
    if (--useDepth > 0) return;
    Uses& u = uses();
    {
        std::lock_guard<std::mutex> lock(u.mutex);
        --u.threads;
    }
    u.ended.notify_all();
}

bool checkModuleVersion(const py::object& module, const char* minimum) {
    py::object version = py::module_::import("packaging.version").attr("Version");
    return version(module.attr("__version__")) >= version(minimum);
}

void pyobjs_init() {
    py::gil_scoped_acquire gil;
    publishedCache();
}

PyObjectUsesClosed::PyObjectUsesClosed(const std::string& text) {
    Uses& u = uses();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (u.closers++ == 0) u.closedText = text;
}

PyObjectUsesClosed::~PyObjectUsesClosed() {
    Uses& u = uses();
    std::lock_guard<std::mutex> lock(u.mutex);
    --u.closers;
}

void releasePyObjectCache() {
    py::gil_scoped_acquire gil;
    Uses& u = uses();
    {
        // The uses under way need the GIL to end. One busy in Python code for
        // long (which may wait for this thread) is not waited for past two
        // seconds: its record is then kept below.
        py::gil_scoped_release released;
        std::unique_lock<std::mutex> lock(u.mutex);
        u.ended.wait_for(lock, std::chrono::seconds(2), [&] { return otherThreadsInUse(u) == 0; });
    }
    // Unpublished first: releasing a Python object may run Python code.
    PyObjectCache* old = pyObjects;
    pyObjects = nullptr;
    if (!old) return;
    bool inUse;
    {
        std::lock_guard<std::mutex> lock(u.mutex);
        inUse = u.threads > 0;
    }
    if (inUse) {
        keptRecords().push_back(old);
        return;
    }
    delete old;  // members go from the last slot to the first
}

bool hasPyObjects() { return pyObjects != nullptr; }

}  // namespace pybind_kalvero
