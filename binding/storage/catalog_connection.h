// CatalogConnectionImpl and SchemaImpl: a catalog's schemas and their tables.
#pragma once

#include "core/pybind.h"

namespace pybind_kalvero {

// Registers CatalogConnectionImpl and SchemaImpl (after OLTPConnectionImpl).
void registerCatalogClasses(pybind11::module_& m);

}  // namespace pybind_kalvero
