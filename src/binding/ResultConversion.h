#pragma once

#include <string>
#include <vector>

#include <nanobind/nanobind.h>

namespace db {
class Column;
class Dataframe;
class DataframeManager;
class LocalMemory;
}  // namespace db

namespace pybindings {

// Accumulating the dataframes of one query into one result dataframe.

// On the first delivered dataframe: creates the result's columns with the same classes and
// names (names are copied into `names`, which must outlive the result) and takes the constants'
// values.
void initResultColumns(const db::Dataframe* first, db::Dataframe* result,
                       db::DataframeManager* manager, db::LocalMemory* memory,
                       std::vector<std::string>* names);

// Appends the rows of every vector column of `delivered` to the result; constants keep the
// first dataframe's value. A result column that has no rows yet takes the delivered column's
// element array instead of copying it, leaving the delivered column empty (the query driver
// clears every delivered dataframe anyway).
void appendDataframe(const db::Dataframe* delivered, db::Dataframe* result);

// The bytes of the Python objects dataframeToNumpy() makes of the rows of `dataframe` beyond
// its decoded columns (str objects, lists, the dicts of entity-list entries, ints and floats
// inside lists, one NumPy array per embedding, ...), estimated per object from CPython's and
// NumPy's object sizes. Constants are one object each, counted when `withConstants` (the first
// dataframe of a result, whose constants the result keeps); the 8 bytes a row that repeat them
// are charged by the query driver. For the result limit (ResultBudget::charge).
uint64_t pythonObjectBytes(const db::Dataframe& dataframe, bool withConstants);

// The result as {"data": {name: values}, "dtypes": {name: type name}}, of `rows` rows: the
// rows of its dataframes (net::proto::dataframeRows), which each vector column holds and each
// constant is repeated on. int64, uint64 and float64 vector columns move their storage into the
// NumPy arrays (the columns are left empty).
nanobind::dict dataframeToNumpy(db::Dataframe* result, size_t rows);

}  // namespace pybindings
