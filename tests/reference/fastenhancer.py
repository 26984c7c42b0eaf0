"""NumPy reference of the FastEnhancer network, built from the writer's network record.

`forward(window)` takes the history view [1, 2, bins, filter_order] (oldest frame first) and
returns the enhanced frame [1, 2, bins, 1]; the highest bin is always zero. The only state is
one GRU hidden state per RNN-former block; `reset` zeroes them."""

from __future__ import annotations

import numpy as np

from .layers import (
    RELU, Conv2dNormAct, Conv2dNormActPixelShuffle, Gru, Linear, apply_activation, complex_filter,
    weight,
)


class RnnFormerBlock:
    """GRU along time with each sub-band an independent batch row (time runs across calls),
    a linear projection plus residual, then a frequency MLP over the sub-bands plus residual."""

    def __init__(self, params, width: int, subbands: int, hidden: int, dt) -> None:
        self.gru = Gru(params.gru, width, width, 1, dt, bias=True)
        self.gru_out = Linear(params.gru_out, dt)
        self.mlp_in = Linear(params.mlp_in, dt)
        self.mlp_out = Linear(params.mlp_out, dt)
        self.output = Linear(params.output, dt)

    def reset(self) -> None:
        self.gru.reset()

    def __call__(self, x):  # [T, B, D, R]
        t, b, d, r = x.shape
        g = self.gru(x.reshape(t, b * d, r)).reshape(t, b, d, r)
        h = self.gru_out(g) + x
        m = h.transpose(0, 1, 3, 2)  # [T, B, R, D]
        m = self.mlp_out(apply_activation(self.mlp_in(m), RELU)).transpose(0, 1, 3, 2)
        return self.output(m) + h


class FastEnhancerRef:
    def __init__(self, record, dt=np.float64) -> None:
        n = record
        self.dt = dt
        if n.freq_stride == 0:
            raise ZeroDivisionError("freq_stride 0")
        c, m, k = n.channels, n.lookahead, n.filter_order
        self.f = n.fft_size // 2
        self.fs = self.f // n.freq_stride
        self.k, self.m = k, m
        act = int(n.activation)

        def cna(p, cin, cout, kernel, lookahead=0, stride=1, activation=act):
            if p is None:
                raise ValueError("Params should exist")
            return Conv2dNormAct(p, in_channels=cin, out_channels=cout, kernel=kernel, dt=dt,
                                 lookahead=lookahead, freq_stride=stride, activation=activation,
                                 freq_padding=True, time_padding=True, separable=False, norm=True)

        enc = n.encoder
        self.input_block = cna(enc.input_block, 2, c, (1, n.input_kernel), stride=n.freq_stride)
        self.encoder = []
        for i in range(1, n.encoder_layers + 1):
            p = enc.blocks[i - 1] if i - 1 < len(enc.blocks) else None
            if i <= n.lookahead_layers:
                self.encoder.append(cna(p, c, c, (m + 1, n.encoder_kernel), lookahead=m))
            else:
                self.encoder.append(cna(p, c, c, (1, n.encoder_kernel)))
        rf = n.rnn_former
        self.freq_in, self.freq_out = Linear(rf.freq_in, dt), Linear(rf.freq_out, dt)
        self.channel_in = cna(rf.channel_in, c, n.rnn_width, (1, 1), activation=None)
        self.channel_out = cna(rf.channel_out, n.rnn_width, c, (1, 1), activation=None)
        self.blocks = []
        for b in range(min(n.rnn_former_blocks, 8)):
            p = rf.blocks[b] if b < len(rf.blocks) else None
            if p is None:
                raise ValueError("Item should exist")
            self.blocks.append(RnnFormerBlock(p, n.rnn_width, n.subbands, n.freq_hidden, dt))
        dec = n.decoder
        self.decoder = []
        for j in range(n.decoder_layers):
            p = dec.layers[j] if j < len(dec.layers) else None
            if p is None:
                raise ValueError("Item should exist")
            self.decoder.append((cna(p.merge_conv, 2 * c, c, (1, 1)),
                                 cna(p.conv, c, c, (1, n.decoder_kernel))))
        self.merge = cna(dec.merge_conv, 2 * c, c, (1, 1))
        ik = n.input_kernel
        self.upsample = Conv2dNormActPixelShuffle(
            pad=((ik - 1) // 2, ik - 1 - (ik - 1) // 2, 0, 0),
            conv_w=weight(dec.upsample_conv.conv.weight, dt),
            conv_b=weight(dec.upsample_conv.conv.bias, dt), groups=1, kernel=(1, ik),
            pointwise=None, norm=None, upscale=n.freq_stride, out_channels=2 * k, activation=None)

    trace = None  # a dict to receive the intermediates of each forward pass

    def reset(self) -> None:
        for block in self.blocks:
            block.reset()

    def _keep(self, **tensors) -> None:
        if self.trace is not None:
            for name, t in tensors.items():
                self.trace[name] = np.array(t, dtype=np.float64, copy=True)

    def forward(self, window):
        dt = self.dt
        x = np.asarray(window, dt)
        bins = x.shape[2]
        if bins - 1 != self.f:
            raise ValueError("fft_size / 2 must equal bins - 1")
        a = x[:, :, :self.f, :]  # [1, 2, F, K]
        e = a.transpose(0, 1, 3, 2)[:, :, self.k - 1 - self.m:, :]  # [1, 2, M + 1, F]
        skips = [self.input_block(e)]
        for block in self.encoder:
            skips.append(block(skips[-1]))
        skips = [s[:, :, :1, :] for s in skips]  # the oldest of the M + 1 frames
        self._keep(encoder_input=e, **{f"skip{i}": s for i, s in enumerate(skips)})

        # RNN-former.
        y = skips[-1]
        residual = y
        y = self.freq_in(y.transpose(0, 2, 1, 3)).transpose(0, 2, 1, 3)  # [1, C, 1, D]
        y = self.channel_in(y).transpose(2, 0, 3, 1)  # [T, B, D, R]
        for block in self.blocks:
            y = block(y)
        y = self.channel_out(y.transpose(1, 3, 0, 2))  # [1, C, 1, D]
        y = self.freq_out(y.transpose(0, 2, 1, 3)).transpose(0, 2, 1, 3) + residual
        self._keep(rnn_former=y)

        # Decoder, deepest skip first.
        pending = list(reversed(skips))
        for merge, conv in self.decoder:
            y = conv(merge(np.concatenate([y, pending.pop(0)], axis=1)))
        y = self.merge(np.concatenate([y, pending.pop(0)], axis=1))
        y = self.upsample(y)  # [1, 2K, 1, F]
        coef = y.reshape(1, 2, self.k, -1).transpose(0, 1, 3, 2)  # [1, 2, F, K]
        self._keep(coefficients=coef)
        out = np.zeros((1, 2, bins, 1), dt)
        out[:, :, :self.f] = complex_filter(a, coef)
        return out
