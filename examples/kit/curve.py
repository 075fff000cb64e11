"""The loss curve of a run: its points in losses.json, drawn into loss.png."""

import io
import os
import sys

import _zoruvero as z

from kit import files, shapes


class LossCurve:
    """Training and validation loss against tokens seen. A run that resumes after epoch k keeps
    the points of epochs 1 to k: the files that describe an epoch are saved after its
    checkpoint, so they hold no later one, but can lack epoch k itself where its save failed."""

    def __init__(self, folder, epochs_done):
        self.folder = folder
        self.points = {"train": [], "validation": []}  # [epoch, tokens seen, loss]
        self.noted = False
        path = os.path.join(folder, files.LOSSES)
        if epochs_done > 0 and os.path.lexists(path):
            stored = files.read_json(path, shapes.LOSSES)
            for kind in self.points:
                self.points[kind] = [p for p in stored[kind] if p[0] <= epochs_done]

    def add(self, kind, epoch, tokens_seen, loss):
        self.points[kind].append([epoch, tokens_seen, loss])

    def save(self, title):
        """losses.json, and loss.png where it can be drawn. A drawing that fails says so in one
        line (the first time) and the run goes on; a save that fails raises, as the engine's
        own saves do."""
        files.save_json(os.path.join(self.folder, files.LOSSES), self.points)
        picture = self.draw(title)
        if picture is not None:
            z.save_file(os.path.join(self.folder, files.CURVE), picture)

    def draw(self, title):
        """The PNG bytes of the curve, or None."""
        try:
            import matplotlib
        except ImportError:
            self.note("matplotlib is missing, so no loss.png is drawn "
                      "(bash scripts/setup.sh installs it into .venv)")
            return None
        try:
            return self.draw_with(matplotlib, title)
        except Exception as e:
            message = str(e).splitlines()[0] if str(e) else ""
            self.note(f"{os.path.join(self.folder, files.CURVE)} is not drawn "
                      f"({type(e).__name__}: {message}); training goes on")
            return None

    def note(self, line):
        if not self.noted:
            print(line, file=sys.stderr, flush=True)
            self.noted = True

    def draw_with(self, matplotlib, title):
        matplotlib.use("Agg")  # files only; no display needed
        import matplotlib.pyplot as plt
        import matplotlib.ticker

        # A file name that is not UTF-8 comes as lone surrogates, which no font draws: shown as
        # its bytes' escapes instead.
        title = title.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
        figure, axes = plt.subplots(figsize=(8, 5))
        try:
            for kind, style in (("train", ".-"), ("validation", "o-")):
                points = self.points[kind]
                axes.plot([p[1] for p in points], [p[2] for p in points], style,
                          label=f"{kind} loss")
            axes.set_title(title, parse_math=False)  # a "$" in a file name is no formula
            axes.set_xlabel("tokens seen")
            axes.xaxis.set_major_formatter(matplotlib.ticker.StrMethodFormatter("{x:,.0f}"))
            axes.set_ylabel("loss (nats per token)")
            axes.grid(alpha=0.3)
            axes.legend()
            figure.tight_layout()
            picture = io.BytesIO()
            figure.savefig(picture, format="png")
            return picture.getvalue()
        finally:
            plt.close(figure)
