"""The engine's thread count chosen by measurement while a run goes on.

The default count (one thread per ATOMS_PER_THREAD atoms) pays on an idle
machine but can lose to one thread where every core is busy with other
work.  Since no result depends on the count, the engine's loop tries the
candidates in turns (a chunk at a time, interleaved, each until it has
TRIAL_SECONDS and TRIAL_STEPS), keeps the one with the least time per
step, and tries again after RECHECK_SECONDS of running.  `--threads N`
fixes the count and nothing is tried.
"""

TRIAL_SECONDS = 0.2
TRIAL_STEPS = 30
RECHECK_SECONDS = 30.0


class ThreadChoice:
    def __init__(self, candidates, *, trial_seconds=TRIAL_SECONDS, trial_steps=TRIAL_STEPS,
                 recheck_seconds=RECHECK_SECONDS):
        self.candidates = tuple(sorted(set(candidates), reverse=True))
        self.trial_seconds = trial_seconds
        self.trial_steps = trial_steps
        self.recheck_seconds = recheck_seconds
        self.chosen = None
        self.trials = 0
        self._start_trial()

    def _start_trial(self):
        self._trial = {count: [0.0, 0] for count in self.candidates}
        self._settled = 0.0
        self.chosen = None

    def _done(self, count):
        seconds, steps = self._trial[count]
        return seconds >= self.trial_seconds and steps >= self.trial_steps

    def threads(self):
        """The count the next chunk runs on."""
        if self.chosen is not None:
            return self.chosen
        waiting = [c for c in self.candidates if not self._done(c)]
        # The candidate with the least time so far: the trials interleave.
        return min(waiting, key=lambda c: (self._trial[c][0], -c))

    def record(self, count, seconds, steps):
        """A chunk of `steps` steps on `count` threads took `seconds`."""
        if self.chosen is not None:
            self._settled += seconds
            if self._settled >= self.recheck_seconds and len(self.candidates) > 1:
                self._start_trial()
            return
        if count not in self._trial or steps <= 0:
            return
        self._trial[count][0] += seconds
        self._trial[count][1] += steps
        if all(self._done(c) for c in self.candidates):
            self.chosen = min(self.candidates,
                              key=lambda c: (self._trial[c][0] / self._trial[c][1], c))
            self.trials += 1
