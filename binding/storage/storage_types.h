// The storage engine kinds a catalog database can record.
#pragma once

namespace pybind_kalvero {

enum STORAGE_ENGINE_TYPE { OLAP = 0, OLTP = 1, TSDB = 2, PKEY = 4 };

}  // namespace pybind_kalvero
