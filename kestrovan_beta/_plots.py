"""Scatter plots of labelled points for the command line and the demonstration.

Matplotlib is optional: it is imported only when a plot is drawn, with the
non-interactive Agg backend, so nothing opens a window or needs a display.
Grey belongs to points left without a label: no class is ever drawn in it.
"""

import numpy as np

__all__ = ["require_matplotlib", "project_2d", "class_colours", "draw_labels", "NO_LABEL_GREY"]

NO_LABEL_GREY = "0.6"
# tab10 without its grey (index 7), then the rest of tab20 without its two greys (14, 15).
_TAB10 = (0, 1, 2, 3, 4, 5, 6, 8, 9)
_TAB20_EXTRA = (1, 3, 5, 7, 9, 11, 13, 17, 19)


def require_matplotlib():
    """The pyplot module on the Agg backend, or a clear error when matplotlib is missing."""
    try:
        import matplotlib
    except ImportError:
        raise RuntimeError("plots need matplotlib: pip install 'kestrovan_beta[cli]'") from None
    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt
    return plt


def project_2d(X, names=None):
    """Two columns to draw, and their axis names.

    Up to two coordinates are drawn as they are, named by `names` (one per
    column of `X`); more are projected on their first two principal
    components, named "PCA 1" and "PCA 2" with the share of the variance each
    keeps.
    """
    X = np.asarray(X, dtype=np.float64)
    d = X.shape[1]
    if names is None:
        names = [f"column {j}" for j in range(d)]
    if d == 1:
        return np.c_[X[:, 0], np.zeros(X.shape[0])], (names[0], "")
    if d == 2:
        return X, (names[0], names[1])
    from sklearn.decomposition import PCA
    pca = PCA(n_components=2, random_state=0)
    points = pca.fit_transform(X)
    share = pca.explained_variance_ratio_
    return points, tuple(f"PCA {i + 1} ({100 * s:.1f}% of the variance)" for i, s in enumerate(share))


def class_colours(n):
    """`n` distinct RGBA colours for classes, none of them grey."""
    from matplotlib import colormaps

    tab10, tab20 = colormaps["tab10"], colormaps["tab20"]
    palette = [tab10(i) for i in _TAB10] + [tab20(i) for i in _TAB20_EXTRA]
    if n <= len(palette):
        return np.array(palette[:max(n, 1)])
    # Beyond the qualitative palette: evenly spaced hues of a map without greys.
    return colormaps["turbo"](np.linspace(0.05, 0.95, n))


def draw_labels(ax, points_2d, labels, classes, labelled, title=None, legend=False, axis_names=None):
    """Colour each point by its class; ring the initially labelled points; grey crosses for -1.

    `labels` are class values, `classes` their sorted distinct values, and
    `labelled` a boolean mask of the points that carried a label as input.
    The legend, when asked for, stands to the right of the axes, clear of the
    points; `axis_names` are the (x, y) axis labels.
    """
    from matplotlib.lines import Line2D

    labels = np.asarray(labels)
    code = np.full(labels.shape[0], -1)
    for i, c in enumerate(classes):
        code[labels == c] = i
    colours = class_colours(len(classes))
    reached = code >= 0
    ax.scatter(points_2d[reached, 0], points_2d[reached, 1], c=colours[code[reached]], s=8, linewidths=0)
    if (~reached).any():
        ax.scatter(points_2d[~reached, 0], points_2d[~reached, 1], c=NO_LABEL_GREY, marker="x", s=10,
                   linewidths=0.8)
    mark = labelled & reached
    ax.scatter(points_2d[mark, 0], points_2d[mark, 1], c=colours[code[mark]], s=40, marker="o",
               edgecolors="black", linewidths=1.0)
    if legend and len(classes) <= 20:
        handles = [Line2D([], [], marker="o", linestyle="", color=colours[i], label=str(c))
                   for i, c in enumerate(classes)]
        if (~reached).any():
            handles.append(Line2D([], [], marker="x", linestyle="", color=NO_LABEL_GREY, label="no label"))
        handles.append(Line2D([], [], marker="o", linestyle="", color="white", markeredgecolor="black",
                              label="labelled as input"))
        ax.legend(handles=handles, fontsize=8, loc="upper left", bbox_to_anchor=(1.02, 1.0),
                  borderaxespad=0.0, frameon=False)
    if title:
        ax.set_title(title, fontsize=9)
    if axis_names is not None:
        ax.set_xlabel(axis_names[0], fontsize=8)
        ax.set_ylabel(axis_names[1], fontsize=8)
        ax.tick_params(labelsize=7)
    else:
        ax.set_xticks([])
        ax.set_yticks([])
