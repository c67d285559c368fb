// Module postprocess: turns density clusters into class labels.
//
// Clusters below -1 merge into the labelled cluster with the nearest centroid,
// then every -1 point takes the label of the nearest centroid. A centroid is
// np.mean(rows, axis=0) over the rows of its label in index order; distances
// come from the metric object's `pairwise`.
//
// While `np` is still numpy and `labels` is an exact ndarray, the points are
// grouped natively in one pass and each group is handed to np.mean once. While
// `DistanceMetric` is still the imported class, distances are asked for in bulk
// (every entry of `pairwise(A, B)` is computed on its own pair of rows, so the
// values equal those of one-row calls); if a bulk call fails, the same work is
// redone pair by pair so that the error, and the changes made before it, are
// those of the pairwise loop. Otherwise every step goes through Python.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "args.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "numpy.hpp"
#include "postprocess_kernels.hpp"

namespace {

using kb::PyError;
using kb::Ref;
using kb::postprocess::Groups;
using kb::postprocess::Labels;
namespace py = kb::py;

// The module-level names the functions read at each call.
enum class Name { np, DistanceMetric };
// Each Name is paired with the module global it reads; densegrow_postprocess asks py::still_bound
// for each to choose between the native grouping, the bulk distances and the route through Python.
constexpr py::Names<Name, 2> kNames{{{Name::np, "np"}, {Name::DistanceMetric, "DistanceMetric"}}};

const py::BufferSpec kPointsSpec = py::spec_of<double>("double", 2, true);
// Labels are read as one-dimensional int32; the Labels view keeps the byte stride, so the writes
// below land in the caller's array even when it is a strided view.
const py::BufferSpec kLabelSpec = py::spec_of<std::int32_t>("int32_t", 1, false);
// Every nearest-centroid search starts from +inf with a strict less-than, so a NaN or infinite
// distance never wins, ties keep the earlier label, and a search where nothing qualifies leaves
// -1.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A view of the points that owns nothing: row(i) starts at data + i * cols, so with cols 3, row 2
// starts at element 6.
struct Points {
    const double *data;
    std::int64_t rows;
    std::int64_t cols;
    const double *row(std::int64_t i) const { return data + i * cols; }
};

// A new float64 array of the given rows of `points`, C-contiguous.
Ref gather_rows(const Points &pts, const std::int32_t *rows, std::int64_t count) {
    // The output is count x cols and rows[r] picks the source row; with zero columns there are no
    // bytes to copy and memcpy is skipped.
    npy_intp dims[2] = {static_cast<npy_intp>(count), static_cast<npy_intp>(pts.cols)};
    Ref a = kb::require(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    auto *out = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(a.get())));
    const std::size_t row_bytes = static_cast<std::size_t>(pts.cols) * sizeof(double);
    for (std::int64_t r = 0; r < count; ++r)
        if (row_bytes) std::memcpy(out + r * pts.cols, pts.row(rows[r]), row_bytes);
    return a;
}

// A new float64 array holding the given vectors as rows.
Ref stack(const std::vector<const double *> &vectors, std::int64_t cols) {
    // The result has one row per pointer, in vector order, so row l of the stacked centroids
    // belongs to labelled.keys[l].
    npy_intp dims[2] = {static_cast<npy_intp>(vectors.size()), static_cast<npy_intp>(cols)};
    Ref a = kb::require(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    auto *out = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(a.get())));
    for (std::size_t r = 0; r < vectors.size(); ++r)
        if (cols) std::memcpy(out + static_cast<std::int64_t>(r) * cols, vectors[r], cols * sizeof(double));
    return a;
}

// A new one-dimensional copy of row i.
Ref row_array(const Points &pts, std::int64_t i) {
    // The result is one-dimensional; pair_distance wraps it in a list, so pairwise sees a one-row
    // input.
    npy_intp dims[1] = {static_cast<npy_intp>(pts.cols)};
    Ref a = kb::require(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    if (pts.cols)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(a.get())), pts.row(i), pts.cols * sizeof(double));
    return a;
}

// Entry [0][0] of metric.pairwise([a], [b]), as a double.
double pair_distance(PyObject *metric, PyObject *a, PyObject *b) {
    // The name is interned once and then reused by every call.
    static PyObject *name = py::interned("pairwise");
    Ref pairwise = py::getattr(metric, name);
    Ref la = kb::require(PyList_New(1));
    // PyList_SET_ITEM steals a reference, so the list takes a new one and the caller's object
    // keeps its own.
    PyList_SET_ITEM(la.get(), 0, Py_NewRef(a));
    Ref lb = kb::require(PyList_New(1));
    PyList_SET_ITEM(lb.get(), 0, Py_NewRef(b));
    Ref result = py::call(pairwise.get(), la.get(), lb.get());
    Ref zero = py::py_long(0);
    // Entry [0][0] is read through the generic item protocol, so any indexable result of pairwise
    // works here, not only an ndarray.
    Ref row = kb::require(PyObject_GetItem(result.get(), zero.get()));
    Ref value = kb::require(PyObject_GetItem(row.get(), zero.get()));
    return py::to_double(value.get());
}

// metric.pairwise(A, B) as a C-contiguous float64 (rows x cols) array, or an
// empty Ref when the bulk call failed with an ordinary exception (cleared)
// or gave something else: the caller then works pair by pair.
Ref bulk_distances(PyObject *metric, PyObject *a, PyObject *b, npy_intp rows, npy_intp cols) {
    Ref pairwise = py::getattr(metric, "pairwise");
    PyObject *result = PyObject_CallFunctionObjArgs(pairwise.get(), a, b, nullptr);
    if (!result) {
        // Only ordinary exceptions are cleared; KeyboardInterrupt, SystemExit and other
        // non-Exception errors propagate at once rather than being retried pair by pair.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) kb::throw_error_already_set();  // Ctrl-C and the like
        PyErr_Clear();
        return Ref();
    }
    Ref r = Ref::steal(result);
    // A result that is not an ndarray falls back to the pair-by-pair route, whose indexing then
    // decides what happens.
    if (!PyArray_Check(r.get())) return Ref();
    // The result is converted to a C-contiguous float64 array, so entry (l, u) sits at l * cols +
    // u, which is the layout that nearest() reads with a step of cols.
    Ref c = kb::require(PyArray_FROM_OTF(r.get(), NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));
    auto *arr = reinterpret_cast<PyArrayObject *>(c.get());
    // A result of the wrong shape is not trusted: the empty Ref sends the caller pair by pair.
    if (PyArray_NDIM(arr) != 2 || PyArray_DIM(arr, 0) != rows || PyArray_DIM(arr, 1) != cols) return Ref();
    return c;
}

// This reads the data of an ndarray that is known to hold doubles; each caller passes one made by
// PyArray_SimpleNew or PyArray_FROM_OTF with NPY_DOUBLE.
const double *doubles(const Ref &a) {
    return static_cast<const double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(a.get())));
}

// For "minkowski" this calls DistanceMetric.get_metric(metric, p=p); any other name, and None,
// goes to get_metric alone, so p is ignored there.
Ref metric_object(PyObject *metric, int p) {
    Ref get_metric = py::getattr(py::global(Name::DistanceMetric).get(), "get_metric");
    if (metric != Py_None && PyUnicode_CompareWithASCIIString(metric, "minkowski") == 0) {
        Ref power = py::py_long(p);
        return py::call_kw(get_metric.get(), {metric}, {{"p", power.get()}});
    }
    return py::call(get_metric.get(), metric);
}

// ---------------------------------------------------------------------------
// Through Python: every step as the module's names and the labels object say.

// {label: np.mean(np.array(points)[labels == label], axis=0)} for every
// distinct label except -1, in the order np.unique gives.
Ref centroids_through_python(PyObject *points, PyObject *labels) {
    // The label list comes from np.unique, and the result dictionary keeps that order; later loops
    // rely on it, so among equal distances the first of these labels wins.
    Ref unique = py::call(py::getattr(py::global(Name::np).get(), "unique").get(), labels);
    Ref result = kb::require(PyDict_New());
    Ref it = kb::require(PyObject_GetIter(unique.get()));
    while (PyObject *item = PyIter_Next(it.get())) {
        Ref value = Ref::steal(item);
        const int label = py::to_int(value.get());
        if (label == -1) continue;
        Ref key = py::py_long(label);
        // np.array(points) is rebuilt for each label through whatever `np` is bound to at the
        // time.
        Ref all = py::call(py::getattr(py::global(Name::np).get(), "array").get(), points);
        Ref mask = kb::require(PyObject_RichCompare(labels, key.get(), Py_EQ));
        Ref group = kb::require(PyObject_GetItem(all.get(), mask.get()));
        Ref zero = py::py_long(0);
        Ref mean = py::call_kw(py::getattr(py::global(Name::np).get(), "mean").get(), {group.get()},
                               {{"axis", zero.get()}});
        kb::require_status(PyDict_SetItem(result.get(), key.get(), mean.get()));
    }
    // PyIter_Next returns null both at the end and on an error; this tells the two apart.
    kb::check_error();
    return result;
}

void postprocess_through_python(PyObject *points_obj, const Points &pts, PyObject *labels_obj, const Labels &lab,
                                PyObject *metric) {
    // The first pass merges each cluster below -1, in np.unique order, using the centroids as they
    // stood before any merge, because the dictionary is not recomputed inside the loop.
    Ref centroids = centroids_through_python(points_obj, labels_obj);
    Ref keys = kb::require(PyDict_Keys(centroids.get()));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys.get()); ++k) {
        PyObject *key = PyList_GET_ITEM(keys.get(), k);
        // Only clusters below -1 are merged. Label -1 has no centroid, so every candidate in the
        // inner loop is a label of 0 or above.
        if (py::to_int(key) >= -1) continue;
        PyObject *current = PyDict_GetItemWithError(centroids.get(), key);
        if (!current) kb::throw_error_already_set();
        Ref hold = Ref::borrow(current);
        double best = kInf;
        int closest = -1;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(keys.get()); ++j) {
            PyObject *other = PyList_GET_ITEM(keys.get(), j);
            const int lbl = py::to_int(other);
            if (lbl < -1) continue;
            Ref compared = Ref::borrow(PyDict_GetItemWithError(centroids.get(), other));
            if (!compared) kb::throw_error_already_set();
            // The labelled centroid is the first argument, as in the bulk route, where the
            // labelled centroids form A.
            const double d = pair_distance(metric, compared.get(), current);
            if (d < best) {
                best = d;
                closest = lbl;
            }
        }
        Ref mask = kb::require(PyObject_RichCompare(labels_obj, key, Py_EQ));
        Ref value = py::py_long(closest);
        // This runs labels[labels == key] = closest. When no labelled centroid exists or every
        // distance is NaN, closest is -1 and the cluster becomes noise.
        kb::require_status(PyObject_SetItem(labels_obj, mask.get(), value.get()));
    }

    // Centroids are recomputed after the merges, so a labelled cluster that absorbed points is
    // measured by its merged mean.
    centroids = centroids_through_python(points_obj, labels_obj);
    keys = kb::require(PyDict_Keys(centroids.get()));
    std::vector<std::pair<int, Ref>> targets;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(keys.get()); ++j) {
        PyObject *key = PyList_GET_ITEM(keys.get(), j);
        const int lbl = py::to_int(key);
        if (lbl < -1) continue;
        PyObject *c = PyDict_GetItemWithError(centroids.get(), key);
        if (!c) kb::throw_error_already_set();
        targets.emplace_back(lbl, Ref::borrow(c));
    }
    // The length check sits here, after the merges have already been written to labels, because
    // densegrow_postprocess raises up front only when every label is -1.
    if (lab.size != pts.rows)
        kb::raise_format(PyExc_ValueError, "labels has %lld entries but points has %lld rows",
                         static_cast<long long>(lab.size), static_cast<long long>(pts.rows));
    // Each -1 point goes to the nearest target centroid, and the result is written in place
    // through the Labels view; with no targets it stays -1.
    for (std::int64_t i = 0; i < pts.rows; ++i) {
        if (lab[i] != -1) continue;
        Ref row = row_array(pts, i);
        double best = kInf;
        int closest = -1;
        for (auto &[lbl, centroid] : targets) {
            const double d = pair_distance(metric, centroid.get(), row.get());
            if (d < best) {
                best = d;
                closest = lbl;
            }
        }
        lab[i] = closest;
    }
}

// ---------------------------------------------------------------------------
// Native grouping, bulk distances.

struct Centroids {
    std::vector<std::int32_t> keys;
    std::vector<Ref> arrays;  // np.mean results, float64 vectors
    std::vector<const double *> data;
};

// Rows are gathered in index order, as the boolean mask of the Python route selects them, and
// handed to np.mean once, so the mean sees the same rows in the same order; the result is made
// contiguous float64 so a bare pointer can read its cols values.
Ref mean_of(const Points &pts, const Groups &g, std::size_t s) {
    Ref group = gather_rows(pts, g.of(s), g.count(s));
    Ref mean = py::getattr(py::global(Name::np).get(), "mean");
    Ref zero = py::py_long(0);
    Ref m = py::call_kw(mean.get(), {group.get()}, {{"axis", zero.get()}});
    return kb::require(PyArray_FROM_OTF(m.get(), NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));
}

// Nearest labelled centroid of each unlabelled one; bulk when allowed.
std::vector<std::int32_t> merge_targets(PyObject *metric, bool bulk, const Centroids &labelled,
                                        const Centroids &unlabelled, std::int64_t cols) {
    const std::size_t kl = labelled.keys.size(), ku = unlabelled.keys.size();
    std::vector<std::int32_t> target(ku, -1);
    if (kl == 0) return target;
    if (bulk) {
        Ref a = stack(labelled.data, cols), b = stack(unlabelled.data, cols);
        Ref d = bulk_distances(metric, a.get(), b.get(), static_cast<npy_intp>(kl), static_cast<npy_intp>(ku));
        if (d) {
            for (std::size_t u = 0; u < ku; ++u)
                target[u] = kb::postprocess::nearest(doubles(d) + u, static_cast<std::int64_t>(ku),
                                                     labelled.keys.data(), kl);
            return target;
        }
    }
    return {};  // pair by pair, relabelling as it goes
}

void relabel(const Labels &lab, std::int32_t from, std::int32_t to) {
    for (std::int64_t i = 0; i < lab.size; ++i)
        if (lab[i] == from) lab[i] = to;
}

void postprocess_native(const Points &pts, const Labels &lab, PyObject *metric, bool bulk) {
    const std::int64_t n = pts.rows;
    std::vector<std::int32_t> keys = kb::postprocess::distinct(lab);
    keys.erase(std::remove(keys.begin(), keys.end(), -1), keys.end());
    // Groups are built for every label except -1, with keys ascending as distinct() sorts them,
    // and each group lists its points in index order.
    Groups groups = kb::postprocess::group_by(lab, n, keys);

    Centroids labelled, unlabelled;
    for (std::size_t s = 0; s < groups.keys.size(); ++s) {
        // The split follows the same rule as the Python route: keys below -1 are merged, keys of 0
        // and above are targets.
        Centroids &c = groups.keys[s] < -1 ? unlabelled : labelled;
        c.keys.push_back(groups.keys[s]);
        c.arrays.push_back(mean_of(pts, groups, s));
        c.data.push_back(doubles(c.arrays.back()));
    }

    // Unlabelled clusters join the nearest labelled centroid (or become noise).
    std::vector<bool> grown(labelled.keys.size(), false);
    if (!unlabelled.keys.empty()) {
        std::vector<std::int32_t> target = merge_targets(metric, bulk, labelled, unlabelled, pts.cols);
        // Pair by pair, each cluster is relabelled before the next one is measured, so an error
        // raised mid-way leaves the same partial changes as the Python loop. The distances still
        // use the centroids from before any merge.
        if (target.empty()) {
            for (std::size_t u = 0; u < unlabelled.keys.size(); ++u) {
                double best = kInf;
                std::int32_t closest = -1;
                for (std::size_t l = 0; l < labelled.keys.size(); ++l) {
                    const double d = pair_distance(metric, labelled.arrays[l].get(), unlabelled.arrays[u].get());
                    if (d < best) {
                        best = d;
                        closest = labelled.keys[l];
                    }
                }
                relabel(lab, unlabelled.keys[u], closest);
                target.push_back(closest);
            }
        } else {
            // On the bulk route one pass relabels every point whose label is an unlabelled key.
            for (std::int64_t i = 0; i < n; ++i) {
                const std::int32_t v = lab[i];
                if (v >= -1) continue;
                const std::int64_t u = kb::postprocess::find_key(unlabelled.keys, v);
                if (u >= 0) lab[i] = target[static_cast<std::size_t>(u)];
            }
        }
        // A target of -1 matches no labelled key, so only clusters that really received points are
        // marked as grown.
        for (std::int32_t t : target) {
            const std::int64_t l = kb::postprocess::find_key(labelled.keys, t);
            if (l >= 0) grown[static_cast<std::size_t>(l)] = true;
        }
    }
    // Clusters below -1 have already become -1 by this point.
    if (labelled.keys.empty()) return;  // no centroid: every noise point stays -1

    // Centroids of the labelled clusters as merged; unchanged groups keep theirs.
    std::vector<std::int32_t> grown_keys;
    for (std::size_t l = 0; l < labelled.keys.size(); ++l)
        if (grown[l]) grown_keys.push_back(labelled.keys[l]);
    // Only grown groups are averaged again; every other labelled group has the same members, so
    // its first mean still holds.
    if (!grown_keys.empty()) {
        Groups regroup = kb::postprocess::group_by(lab, n, grown_keys);
        for (std::size_t s = 0; s < regroup.keys.size(); ++s) {
            const std::size_t l = static_cast<std::size_t>(kb::postprocess::find_key(labelled.keys, regroup.keys[s]));
            labelled.arrays[l] = mean_of(pts, regroup, s);
            labelled.data[l] = doubles(labelled.arrays[l]);
        }
    }

    // Noise points take the nearest centroid, in index order, in chunks.
    std::vector<std::int32_t> noise;
    for (std::int64_t i = 0; i < n; ++i)
        if (lab[i] == -1) noise.push_back(static_cast<std::int32_t>(i));
    const std::size_t k = labelled.keys.size();
    // A distance block is capped at about 2^22 entries: with k 100 a chunk is 41943 rows, with k
    // 10 it is capped at 65536, and with k above 2^22 it falls to 1.
    const std::size_t chunk = std::max<std::size_t>(1, std::min<std::size_t>(65536, (std::size_t(1) << 22) / k));
    // The labelled centroids are stacked once and then reused for every chunk.
    Ref centres = bulk ? stack(labelled.data, pts.cols) : Ref();
    for (std::size_t first = 0; first < noise.size(); first += chunk) {
        const std::size_t count = std::min(chunk, noise.size() - first);
        // Checking for signals once per chunk lets Ctrl-C interrupt a long assignment.
        if (PyErr_CheckSignals() < 0) kb::throw_error_already_set();
        Ref d;
        if (bulk) {
            Ref rows = gather_rows(pts, noise.data() + first, static_cast<std::int64_t>(count));
            // d is k x count, so noise point j reads column j with step count.
            d = bulk_distances(metric, centres.get(), rows.get(), static_cast<npy_intp>(k),
                               static_cast<npy_intp>(count));
        }
        if (d) {
            for (std::size_t j = 0; j < count; ++j)
                lab[noise[first + j]] = kb::postprocess::nearest(doubles(d) + j, static_cast<std::int64_t>(count),
                                                                 labelled.keys.data(), k);
            continue;
        }
        // Only this chunk is redone one pair at a time after a failed bulk call; the next chunk
        // tries the bulk call again.
        for (std::size_t j = 0; j < count; ++j) {
            Ref row = row_array(pts, noise[first + j]);
            double best = kInf;
            std::int32_t closest = -1;
            for (std::size_t l = 0; l < k; ++l) {
                const double dist = pair_distance(metric, labelled.arrays[l].get(), row.get());
                if (dist < best) {
                    best = dist;
                    closest = labelled.keys[l];
                }
            }
            lab[noise[first + j]] = closest;
        }
    }
}

bool all_unlabelled(const Labels &lab) {
    for (std::int64_t i = 0; i < lab.size; ++i)
        if (lab[i] != -1) return false;
    return true;
}

const py::Params kParams{"densegrow_postprocess",
                         {py::array_param("points", kPointsSpec),
                          {"labels", py::Kind::NdArray},
                          {"metric", py::Kind::Str, "'minkowski'"},
                          {"p", py::Kind::Int, "2"}}};

// Labels are changed in place and the same labels object is returned.
Ref densegrow_postprocess(const py::Call &c) {
    py::Arguments a = kParams.parse(c);
    py::Buffer &points = a.array(0);
    PyObject *labels_obj = a.object(1);
    PyObject *metric_name = a.object(2);
    const int p = a.integer(3);
    py::Buffer labels(labels_obj, kLabelSpec);

    if (points.is_none()) throw PyError(PyExc_TypeError, "points must be an array, not None");
    if (labels.is_none()) throw PyError(PyExc_TypeError, "labels must be an array, not None");
    // The cap exists because point indices are kept as int32 in Groups and in the noise list.
    if (points.shape(0) > INT32_MAX)
        kb::raise_format(PyExc_ValueError, "points has %zd rows, more than the 2147483647 supported", points.shape(0));
    const Points pts{points.data<double>(), points.shape(0), points.shape(1)};
    const Labels lab{labels.bytes(), labels.stride(0), labels.shape(0)};

    // The metric object is built before any length check, so an error from get_metric is raised
    // first.
    Ref metric = metric_object(metric_name, p);
    const bool same_length = lab.size == pts.rows;
    // A length mismatch is raised here only when every label is -1; any other mismatch takes the
    // Python route and is raised there after the merges.
    if (!same_length && all_unlabelled(lab))
        kb::raise_format(PyExc_ValueError, "labels has %lld entries but points has %lld rows",
                         static_cast<long long>(lab.size), static_cast<long long>(pts.rows));
    // The native route needs equal lengths, `np` still bound and an exact ndarray for labels; bulk
    // distances additionally need DistanceMetric to still be bound.
    if (same_length && py::still_bound(Name::np) && PyArray_CheckExact(labels_obj))
        postprocess_native(pts, lab, metric.get(), py::still_bound(Name::DistanceMetric));
    else
        postprocess_through_python(a.object(0), pts, labels_obj, lab, metric.get());
    return Ref::borrow(labels_obj);
}

// numpy is imported as the global np, and DistanceMetric is imported from sklearn.metrics; these
// are the globals that kNames refers to.
const kb::py::ModuleSpec module_spec{
    "postprocess",
    "kestrovan_beta.algorithms.src.algorithm3.binaries.postprocess",
    "kestrovan_beta/algorithms/src/algorithm3/source/postprocess.cpp",
    {
        {"numpy", nullptr, "np"},
        {"sklearn.metrics", "DistanceMetric", "DistanceMetric"},
    },
    {
        py::function(kParams, densegrow_postprocess),
    },
    nullptr,
    kNames.list(),
};

}  // namespace

PyMODINIT_FUNC PyInit_postprocess() { return kb::py::init_module(module_spec); }
