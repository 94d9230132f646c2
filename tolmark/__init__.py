"""tolmark: evaluation of computer-vision predictions (native core in ``tolmark._core``)."""
