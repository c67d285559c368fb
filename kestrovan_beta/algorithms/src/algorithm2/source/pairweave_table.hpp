// _knn_rows: a block of rows of mutual_knn's neighbour query, as a worker of
// a cluster computes its part of the table. Included by pairweave.cpp.
#pragma once

// The rows [start, stop) form one block of the k-nearest table; k is the value passed to
// mutual_knn.
const py::Params kKnnRowsParams{"_knn_rows",
                                {py::array_param("X", kPointsSpec),
                                 {"k", py::Kind::Int},
                                 {"start", py::Kind::Int64},
                                 {"stop", py::Kind::Int64}},
                                " -> tuple"};

const char *const kKnnRowsDoc =
    "Rows start to stop - 1 of the table that mutual_knn(X, k) queries (the k + 1 nearest of each, itself\n"
    "first: distances float64, indices int64), as KDTree(X).query(X[start:stop], k=k + 1) gives them; None\n"
    "where the native query is closed for X.";

Ref knn_rows(const py::Call &c) {
    py::Arguments a = kKnnRowsParams.parse(c);
    py::Buffer &X = a.array(0);
    const int k = a.integer(1);
    const std::int64_t start = a.int64(2), stop = a.int64(3);
    // When the native query is closed for X, None is returned before start and stop are checked.
    // Out-of-range bounds then pass silently.
    if (!native_query_allowed(X, k)) return Ref::borrow(Py_None);
    // start == stop is accepted and asks for an empty block.
    if (!(0 <= start && start <= stop && stop <= X.shape(0)))
        throw kb::PyError(PyExc_ValueError, "start and stop must satisfy 0 <= start <= stop <= len(X)");
    // Only the rows [start, stop) are queried. Both arrays come back as one (distances, indices)
    // tuple.
    auto [dist, idx] = native_query(a.object(0), X, k, nullptr, start, stop);
    return require(PyTuple_Pack(2, dist.get(), idx.get()));
}
