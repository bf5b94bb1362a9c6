"""Running means with standard errors of correlated time series.

Flyvbjerg and Petersen, J. Chem. Phys. 91, 461 (1989): consecutive samples
are averaged in pairs again and again; once the blocks are longer than the
correlation time, the naive standard error of the block means stops
growing.  The block size is chosen by the criterion of Lee, Needs and
Towler (2011).  The accumulator keeps one (count, sum, sum of squares) per level
and one unpaired value, so its state is small whatever the run's length,
and it is a plain dict that a checkpoint can store.
"""

import math

# Levels with fewer blocks than this give too noisy an error to use.
MIN_BLOCKS = 16


class BlockingAccumulator:
    def __init__(self, state=None):
        # levels[k] = [count, sum, sum of squares, unpaired value or None]
        self.levels = [list(level) for level in (state or {}).get("levels", [])]

    def state(self):
        return {"levels": [list(level) for level in self.levels]}

    def add(self, value):
        value = float(value)
        level = 0
        while True:
            if level == len(self.levels):
                self.levels.append([0, 0.0, 0.0, None])
            record = self.levels[level]
            record[0] += 1
            record[1] += value
            record[2] += value * value
            if record[3] is None:
                record[3] = value
                return
            value = 0.5 * (record[3] + value)
            record[3] = None
            level += 1

    @property
    def count(self):
        return self.levels[0][0] if self.levels else 0

    @property
    def mean(self):
        return self.levels[0][1] / self.levels[0][0] if self.count else math.nan

    @property
    def variance(self):
        """Sample variance of the values themselves."""
        return self._variance(0)

    def _variance(self, level):
        count, total, squares, _ = self.levels[level]
        if count < 2:
            return math.nan
        mean = total / count
        return max(squares / count - mean * mean, 0.0) * count / (count - 1)

    def _errors(self):
        """(block size, blocks, naive standard error) of every level with
        MIN_BLOCKS blocks."""
        return [(2 ** level, self.levels[level][0],
                 math.sqrt(self._variance(level) / self.levels[level][0]))
                for level in range(len(self.levels))
                if self.levels[level][0] >= MIN_BLOCKS]

    def _optimal(self, errors):
        """The first level whose blocks are long enough for its own
        correlation estimate (Lee, Needs and Towler, Phys. Rev. E 83,
        066703 (2011)): B^3 > 2 N (e_B / e_1)^4."""
        if not errors or not errors[0][2] > 0:
            return None
        samples, first = self.count, errors[0][2]
        for size, blocks, error in errors:
            if size ** 3 > 2.0 * samples * (error / first) ** 4:
                return size, blocks, error
        return None

    def standard_error(self):
        """The standard error of the mean at the optimal block size; where no
        level qualifies, the largest over the levels with MIN_BLOCKS blocks,
        a lower bound (see converged())."""
        errors = self._errors()
        optimal = self._optimal(errors)
        if optimal is not None:
            return optimal[2]
        return max(error for _, _, error in errors) if errors else math.nan

    def converged(self):
        """Whether the blocks became long enough for the correlations of the
        series; where not, standard_error() is a lower bound: the series is
        too short for its correlation time."""
        return self._optimal(self._errors()) is not None
