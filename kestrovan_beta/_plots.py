"""Scatter plots of labelled points for the command line and the demonstration.

Matplotlib is optional: it is imported only when a plot is drawn, with the
non-interactive Agg backend, so nothing opens a window or needs a display.
"""

import numpy as np

__all__ = ["require_matplotlib", "project_2d", "draw_labels"]


def require_matplotlib():
    """The pyplot module on the Agg backend, or a clear error when matplotlib is missing."""
    try:
        import matplotlib
    except ImportError:
        raise RuntimeError("plots need matplotlib: pip install 'kestrovan_beta[cli]'") from None
    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt
    return plt


def project_2d(X):
    """The first two coordinates, or a PCA projection when there are more than two."""
    X = np.asarray(X, dtype=np.float64)
    if X.shape[1] == 1:
        return np.c_[X[:, 0], np.zeros(X.shape[0])]
    if X.shape[1] == 2:
        return X
    from sklearn.decomposition import PCA
    return PCA(n_components=2, random_state=0).fit_transform(X)


def draw_labels(ax, points_2d, labels, classes, labelled, title=None, legend=False):
    """Colour each point by its class; ring the initially labelled points; grey crosses for -1.

    `labels` are class values, `classes` their sorted distinct values, and
    `labelled` a boolean mask of the points that carried a label as input.
    """
    import matplotlib.pyplot as plt

    labels = np.asarray(labels)
    code = np.full(labels.shape[0], -1)
    for i, c in enumerate(classes):
        code[labels == c] = i
    cmap = plt.get_cmap("tab10" if len(classes) <= 10 else "tab20")
    colours = np.array([cmap(i % cmap.N) for i in range(max(len(classes), 1))])
    reached = code >= 0
    ax.scatter(points_2d[reached, 0], points_2d[reached, 1], c=colours[code[reached]], s=8, linewidths=0)
    if (~reached).any():
        ax.scatter(points_2d[~reached, 0], points_2d[~reached, 1], c="0.6", marker="x", s=10, linewidths=0.8)
    mark = labelled & reached
    ax.scatter(points_2d[mark, 0], points_2d[mark, 1], c=colours[code[mark]], s=40, marker="o",
               edgecolors="black", linewidths=1.0)
    if legend and len(classes) <= 20:
        from matplotlib.lines import Line2D
        handles = [Line2D([], [], marker="o", linestyle="", color=colours[i], label=str(c))
                   for i, c in enumerate(classes)]
        if (~reached).any():
            handles.append(Line2D([], [], marker="x", linestyle="", color="0.6", label="no label"))
        handles.append(Line2D([], [], marker="o", linestyle="", color="white", markeredgecolor="black",
                              label="labelled as input"))
        ax.legend(handles=handles, fontsize=8, loc="best", framealpha=0.8)
    if title:
        ax.set_title(title, fontsize=9)
    ax.set_xticks([])
    ax.set_yticks([])
