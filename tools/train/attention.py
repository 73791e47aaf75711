"""Scaled dot-product attention for training on the CPU, one matrix product per batch element and head, spread
over a pool of threads with OpenBLAS held to one thread each.

Debian's PyTorch (no MKL) runs a batched matrix product as a serial loop of small products, each through the
threaded OpenBLAS: at our shapes that is about seven times slower than running the same products side by side
single-threaded. The arithmetic is the same, so checkpoints move freely between this and the plain form."""
import ctypes
import ctypes.util
import os
from concurrent.futures import ThreadPoolExecutor

import torch

_pool = ThreadPoolExecutor(os.cpu_count() or 1)
try:
    _blas = ctypes.CDLL(ctypes.util.find_library("openblas") or "libopenblas.so.0")
    _blas.openblas_get_num_threads.restype = ctypes.c_int
except OSError:
    _blas = None


def _spread(work, count):
    """Runs work(i) for i in range(count) on as many pool threads as PyTorch may use, OpenBLAS single-threaded
    meanwhile."""
    before = _blas.openblas_get_num_threads() if _blas else 0
    if _blas:
        _blas.openblas_set_num_threads(1)
    try:
        threads = torch.get_num_threads()
        chunks = [range(i, count, threads) for i in range(min(threads, count))]
        for _ in _pool.map(lambda chunk: _run(work, chunk), chunks):
            pass
    finally:
        if _blas:
            _blas.openblas_set_num_threads(before)


def _run(work, chunk):
    with torch.no_grad():  # grad mode is per thread; the products here are the function's own
        for i in chunk:
            work(i)


def _slices(t):
    """[B, H, T, D] (any strides) -> list of the B*H [T, D] matrices, as views."""
    return [t[b, h] for b in range(t.shape[0]) for h in range(t.shape[1])]


class _Attend(torch.autograd.Function):
    @staticmethod
    def forward(ctx, q, k, v, mask):
        B, H, Tq, D = q.shape
        out = torch.empty(B, Tq, H, D, dtype=q.dtype)
        weights = torch.empty(B, H, Tq, k.shape[2], dtype=q.dtype)
        qs, ks, vs, ws = _slices(q), _slices(k), _slices(v), _slices(weights)
        os_ = _slices(out.transpose(1, 2))

        def one(i):
            s = torch.mm(qs[i], ks[i].t())
            if mask is not None:
                s += mask
            torch.softmax(s, dim=-1, out=ws[i])
            torch.mm(ws[i], vs[i], out=os_[i])

        _spread(one, B * H)
        ctx.save_for_backward(q, k, v, weights)
        return out.transpose(1, 2)

    @staticmethod
    def backward(ctx, grad):
        q, k, v, weights = ctx.saved_tensors
        gq, gk, gv = torch.empty_like(q), torch.empty_like(k), torch.empty_like(v)
        qs, ks, vs, ws, gs = _slices(q), _slices(k), _slices(v), _slices(weights), _slices(grad)
        gqs, gks, gvs = _slices(gq), _slices(gk), _slices(gv)

        def one(i):
            torch.mm(ws[i].t(), gs[i], out=gvs[i])
            dw = torch.mm(gs[i], vs[i].t())
            ds = ws[i] * (dw - (dw * ws[i]).sum(dim=-1, keepdim=True))
            torch.mm(ds, ks[i], out=gqs[i])
            torch.mm(ds.t(), qs[i], out=gks[i])

        _spread(one, q.shape[0] * q.shape[1])
        return gq, gk, gv, None


def attend(q, k, v, mask=None):
    """softmax(q k^T + mask) v for q [B, H, Tq, D] (already scaled), k and v [B or 1, H, Tk, D] -> [B, H, Tq, D].
    In bfloat16 (training under autocast) the batched products go to oneDNN, which runs them fast, and the
    softmax reads and writes bfloat16 (it computes in float32 inside): a float32 copy of a whole window's scores
    cost three times the attention's own time."""
    if q.dtype == torch.bfloat16:
        scores = torch.matmul(q, k.transpose(-1, -2))
        if mask is not None:
            scores = scores + mask.to(scores.dtype)
        return torch.matmul(scores.softmax(dim=-1), v)
    if k.shape[0] != q.shape[0]:
        k, v = k.expand(q.shape[0], -1, -1, -1), v.expand(q.shape[0], -1, -1, -1)
    return _Attend.apply(q, k, v, mask)
