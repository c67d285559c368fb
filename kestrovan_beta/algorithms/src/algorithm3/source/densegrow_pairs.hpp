// _radius_pairs and _rows_from_pairs: the radius neighbourhoods in parts, as
// the workers of a cluster compute them (each the queries of a part of the
// tree's positions, every pair once over all parts), and the rows assembled
// from their pairs. Included by densegrow.cpp.
#pragma once

const py::Params kPairsParams{"_radius_pairs",
                              {py::array_param("data", kDataSpec),
                               {"eps", py::Kind::Double},
                               {"part", py::Kind::Int64},
                               {"parts", py::Kind::Int64}}};

// _radius_pairs(data, eps, part, parts): (a, b) int32, the pairs of points
// within eps that the queries of part `part` of `parts` of the tree's
// positions find, as the Euclidean tree query tests them; over all parts each
// pair (a point with itself included) comes once. None where the native
// route is closed.
Ref radius_pairs(const py::Call &c) {
    py::Arguments a = kPairsParams.parse(c);
    py::Buffer &data = a.array(0);
    const double eps = a.real(1);
    const std::int64_t part = a.int64(2), parts = a.int64(3);
    if (!(parts >= 1 && 0 <= part && part < parts))
        throw PyError(PyExc_ValueError, "part and parts must satisfy 0 <= part < parts");
    if (data.is_none() || data.shape(0) > INT32_MAX || !native_route_open(a.object(0), data, eps))
        return Ref::borrow(Py_None);
    const kb::densegrow::BlockRunner run = parallel_runner(kb::par::thread_count());
    const std::int64_t n = data.shape(0);
    std::vector<std::int32_t> ends_a, ends_b;
    {
        const auto tree = tree_over(data.data<double>(), n, data.shape(1), run);
        kb::spatial::pair_arrays(kb::spatial::pairs_within(tree->index(), tree->leaf_columns(), eps * eps, {}, run,
                                                           [] { return kb::par::stopping(); }, false, n * part / parts,
                                                           n * (part + 1) / parts),
                                 ends_a, ends_b);
    }
    Ref first = owning_array(std::move(ends_a), NPY_INT32), second = owning_array(std::move(ends_b), NPY_INT32);
    return kb::require(PyTuple_Pack(2, first.get(), second.get()));
}

const py::Params kFromPairsParams{"_rows_from_pairs",
                                  {{"n", py::Kind::Int64},
                                   untyped_line(py::array_param("a", kIndexSpec)),
                                   untyped_line(py::array_param("b", kIndexSpec))}};

// _rows_from_pairs(n, a, b): (offsets, indices) of n points from pairs found
// once each, as _radius_pairs gives them: b[e] in row a[e] and a[e] in row
// b[e], each row in index order.
Ref rows_from_pairs(const py::Call &c) {
    py::Arguments a = kFromPairsParams.parse(c);
    const std::int64_t n = a.int64(0);
    py::Buffer &first = a.array(1), &second = a.array(2);
    if (first.is_none() || second.is_none()) throw PyError(PyExc_TypeError, "_rows_from_pairs takes arrays, not None");
    if (n < 0 || n > INT32_MAX) throw PyError(PyExc_ValueError, "_rows_from_pairs: n must lie in 0 to 2147483647");
    if (first.shape(0) != second.shape(0)) throw PyError(PyExc_ValueError, "_rows_from_pairs: a and b differ in length");
    const std::int32_t *x = first.data<std::int32_t>(), *y = second.data<std::int32_t>();
    const std::int64_t count = first.shape(0);
    for (std::int64_t e = 0; e < count; ++e)
        if (x[e] < 0 || x[e] >= n || y[e] < 0 || y[e] >= n)
            throw PyError(PyExc_ValueError, "_rows_from_pairs: a and b must index the n points");
    Compact rows = kb::spatial::rows_from_pairs(n, x, y, count, parallel_runner(kb::par::thread_count()));
    Ref offsets = owning_array(std::move(rows.offsets), NPY_INT64);
    Ref indices = owning_array(std::move(rows.indices), NPY_INT32);
    return kb::require(PyTuple_Pack(2, offsets.get(), indices.get()));
}
