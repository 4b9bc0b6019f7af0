#pragma once

#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "net/quorix_proto_results/ColumnarRows.h"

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
// The columns of `dataframe` whose rows the decoder wrote columnar (string columns, under
// ColumnarOutput::Strings) are counted from `columnar`.
uint64_t pythonObjectBytes(const db::Dataframe& dataframe, bool withConstants);
uint64_t pythonObjectBytes(const db::Dataframe& dataframe,
                           const net::proto::ColumnarColumns& columnar, bool withConstants);

// The rows of a result's string columns that the decoder wrote columnar (ColumnarOutput::
// Strings): by column index, the parts of each column, one a dataframe that has rows, in order.
using ColumnarParts = std::vector<std::vector<net::proto::ColumnarColumn>>;
// Moves the columns of one delivered dataframe that were decoded columnar into `parts`.
void takeColumnarParts(net::proto::ColumnarColumns& columnar, ColumnarParts* parts);

// The result as {"data": {name: values}, "dtypes": {name: type name}}, of `rows` rows: the
// rows of its dataframes (net::proto::dataframeRows), which each vector column holds and each
// constant is repeated on. int64, uint64 and float64 vector columns move their storage into the
// NumPy arrays (the columns are left empty). A string column with parts in `parts` is made of
// them (and they are freed as it is).
nanobind::dict dataframeToNumpy(db::Dataframe* result, size_t rows,
                                ColumnarParts* parts = nullptr);

}  // namespace pybindings
