// The module body and its registration steps.
//
// initModule calls one function per step, in this order; each puts its group
// of functions, classes or constants on the module. A class is registered
// after its base, and every class before the functions that take or return
// its objects. New members join the step of their group, never the end.
#pragma once

#include "core/pybind.h"

namespace pybind_kalvero {

void initModule(pybind11::module_& m);

void registerDocString(pybind11::module_& m);               //  1 __doc__
void registerRuntimeFunctions(pybind11::module_& m);        //  2 pyobjs_init ... get_exec_dir
void registerScriptFunctions(pybind11::module_& m);         //  3 _global_exec ... fast_convert
void registerSessionClasses(pybind11::module_& m);          //  4 Session ... EmptyContextImpl
void registerValueRootClasses(pybind11::module_& m);        //  5 Constant ... PartitionType
void registerFunctionDefClass(pybind11::module_& m);        //  6 FunctionDef
void registerContainerClasses(pybind11::module_& m);        //  7 Vector ... Table
void registerScalarClasses(pybind11::module_& m);           //  8 Void ... Duration
void registerCodeClasses(pybind11::module_& m);             //  9 MetaCode, Handle, Resource
void registerDecimalPointClasses(pybind11::module_& m);     // 10 Decimal32 ... Unknown
void registerCreatePartial(pybind11::module_& m);           // 11 create_partial
void registerFactoryFunctions(pybind11::module_& m);        // 12 convert_scalar ... create_table
void registerServerInfoFunctions(pybind11::module_& m);     // 13 get_server_info, get_server_version
void registerBuiltinAttributes(pybind11::module_& m);       // 14 _abs ... _zscore
void registerExceptions(pybind11::module_& m);              // 15 Warning ... NotSupportedError
void registerSerialization(pybind11::module_& m);           // 16 dump, load, dumps, loads
void registerFunctionDefChecks(pybind11::module_& m);       // 17 check_* and get_function_info
void registerEnums(pybind11::module_& m);                   // 18 enum factories and constants
void registerOltpCatalog(pybind11::module_& m);             // 19 StorageType, OLTP and catalog
void registerStreamTables(pybind11::module_& m);            // 20 stream tables and subscriptions
void registerStreamEngines(pybind11::module_& m);           // 21 EngineType and stream engines
void registerPluginInfoFunctions(pybind11::module_& m);     // 22 get_plugin_info, get_plugin_version
void publishBacktestPluginFunctions(pybind11::module_& m);  // 23 plugin_backtest_*
void registerMatchingEngineSimulator(pybind11::module_& m); // 24 MatchingEngineSimulator

}  // namespace pybind_kalvero
