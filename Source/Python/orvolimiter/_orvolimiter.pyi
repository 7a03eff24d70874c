"""Type stubs for the native part of orvolimiter."""

import os
from typing import Any, Dict, List, Literal, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

LATENCY_FRAMES: int
CALL_FRAMES: int
VERSION: Tuple[int, int, int]

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Samples = Union[npt.NDArray[np.float32], npt.NDArray[np.int16], npt.NDArray[np.int32]]

class Error(Exception):
    """A file could not be limited; the message is orvolimit's: '<file>: <reason>'."""

    file: str
    reason: str

class UnreachableTargetError(Error):
    """A target_loudness out of reach within max_true_peak; nothing was written."""

    closest_lufs: float

class Limiter:
    # keep_latency: bypassed audio is delayed by the latency too (float32 only).
    def __init__(self, sample_rate: int, *, sample_format: Literal["float32", "int16", "int24"] = "float32",
                 keep_latency: bool = False) -> None: ...
    # A float64 block is taken as float32 samples (rounded to nearest) and comes back float32.
    def process(self, block: Union[_Samples, npt.NDArray[np.float64]], *, out: Optional[_Samples] = None) -> _Samples: ...
    @property
    def latency(self) -> int: ...
    @property
    def keep_latency(self) -> bool: ...
    @property
    def bypass(self) -> bool: ...
    @bypass.setter
    def bypass(self, on: bool) -> None: ...
    def fade_bypass(self, on: bool) -> None: ...
    @property
    def fade_time_ms(self) -> int: ...
    @fade_time_ms.setter
    def fade_time_ms(self, ms: int) -> None: ...
    def reset(self) -> None: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def sample_format(self) -> Literal["float32", "int16", "int24"]: ...

def limit_file(input: _Path, output: _Path, *, path: str = "auto", raw: bool = False, bypass: bool = False,
               force: bool = False, container: Optional[str] = None, sample_format: str = "keep",
               quality: float = 0.9, meter: bool = True, trace: Optional[_Path] = None,
               target_loudness: Optional[float] = None, max_true_peak: float = -1.0) -> Dict[str, Any]: ...

def plan_batch(inputs: List[_Path], output_dir: _Path) -> List[Tuple[str, str]]: ...
