"""NumPy reference of the DeepFilterNet family: the encoder, the speech head, `DfnVad` and
`DeepFilterNet`, built from the writer's network records.

`forward(window)` takes one spectrum window [1, 2, bins, df_order] (channel 0 real, channel 1
imaginary, oldest frame first) exactly as the runner hands it over and returns the enhanced
frame [1, 2, bins, 1] (and the speech probability of the target frame when the network has a
speech head), or the speech probability for `DfnVad`. The three recurrent states carry over
between calls; `reset` zeroes them."""

from __future__ import annotations

import numpy as np

from .layers import (
    RELU, SIGMOID, SILU, TANH, LINEAR, Conv2dNormAct, Conv2dNormActPixelShuffle, BatchNorm,
    GroupedLinear, Linear, SqueezedGru, apply_activation, complex_filter, erb_features, weight,
)

MASK_FLOOR = 1e-4


def _keep(trace, **tensors) -> None:
    """Records intermediates (in the engine's tensor shapes) when a trace dict is attached."""
    if trace is not None:
        for name, t in tensors.items():
            trace[name] = np.array(t, dtype=np.float64, copy=True)


def input_scale(fft_size: int, hop_size: int) -> float:
    """2*hop / fft^2 in single precision: (hop + hop) / (fft * fft), each rounded to f32."""
    h, f = np.float32(hop_size), np.float32(fft_size)
    return float(np.float32(h + h) / np.float32(f * f))


class Encoder:
    """Band branch (four convolutions, strides 1, 2, 2, 1 along frequency), spectrum branch
    (two convolutions, then a grouped linear projection with ReLU) and the embedding GRU over
    the two flattened embeddings concatenated (band first)."""

    def __init__(self, params, *, erb_bands, df_bins, conv_channels, input_kernel, conv_kernel,
                 linear_groups, hidden_size, encoder_layers, separable, dt) -> None:
        c = conv_channels

        def cna(p, cin, kernel, stride, time_padding):
            return Conv2dNormAct(p, in_channels=cin, out_channels=c, kernel=kernel, dt=dt,
                                 freq_stride=stride, activation=RELU, freq_padding=True,
                                 time_padding=time_padding, separable=separable, norm=True)

        self.band = [cna(params.band_conv0, 1, input_kernel, 1, False),
                     cna(params.band_conv1, c, conv_kernel, 2, True),
                     cna(params.band_conv2, c, conv_kernel, 2, True),
                     cna(params.band_conv3, c, conv_kernel, 1, True)]
        self.spec = [cna(params.spectrum_conv0, 2, input_kernel, 1, False),
                     cna(params.spectrum_conv1, c, conv_kernel, 2, True)]
        emb = (erb_bands * c) // 4
        self.projection = GroupedLinear(params.spectrum_projection, (df_bins * c) // 2, emb,
                                        linear_groups, dt)
        self.gru = SqueezedGru(params.embedding_gru, input_size=2 * emb, hidden_size=hidden_size,
                               num_layers=encoder_layers, groups=linear_groups, output_size=None,
                               linear_relu=True, dt=dt)

    def reset(self) -> None:
        self.gru.reset()

    def __call__(self, band_features, spectrum_features):
        e0 = self.band[0](band_features)
        e1 = self.band[1](e0)
        e2 = self.band[2](e1)
        e3 = self.band[3](e2)
        c0 = self.spec[0](spectrum_features)
        c1 = self.spec[1](c0)
        b, c, t, f = c1.shape
        spec_emb = c1.transpose(0, 2, 3, 1).reshape(b, t, f * c)
        spec_emb = apply_activation(self.projection(spec_emb), RELU)
        b, c, t, f = e3.shape
        band_emb = e3.transpose(0, 2, 3, 1).reshape(b, t, f * c)
        embedding = self.gru(np.concatenate([band_emb, spec_emb], axis=-1))
        return e0, e1, e2, e3, embedding, c0


class SpeechHead:
    """First block (1 -> channels), up to four extra blocks, a projection of the feature axis
    to one value, a projection of the channels to one value, sigmoid: [1, 1, T, H] -> [1, T]."""

    def __init__(self, params, head, feature_size: int, dt) -> None:
        def cna(p, cin):
            return Conv2dNormAct(p, in_channels=cin, out_channels=head.channels,
                                 kernel=tuple(head.kernel), dt=dt, lookahead=head.lookahead,
                                 activation=RELU, freq_padding=True, time_padding=False,
                                 separable=False, norm=True)

        self.blocks = [cna(params.first_block, 1)]
        for i in range(min(head.blocks, 4)):
            p = params.blocks[i] if i < len(params.blocks) else None
            if p is None:
                raise ValueError("Params should exist")
            self.blocks.append(cna(p, head.channels))
        self.frequency_projection = Linear(params.frequency_projection, dt)
        self.channel_projection = Linear(params.channel_projection, dt)
        if self.frequency_projection.w.shape != (feature_size, 1):
            raise ValueError("frequency projection must map the feature size to 1")

    def __call__(self, embedding):  # [1, 1, T, H]
        y = embedding
        for block in self.blocks:
            y = block(y)
        z = self.frequency_projection(y)[..., 0]  # [1, ch, T]
        z = self.channel_projection(z.transpose(0, 2, 1))[..., 0]  # [1, T]
        return apply_activation(z, SIGMOID)


def _features(x, window_start, window_end, filterbank, df_bins):
    w = x[:, :, :, window_start:window_end]
    band = erb_features(w, filterbank, log=True)  # [1, 1, K, E]
    spec = np.ascontiguousarray(w.transpose(0, 1, 3, 2)[:, :, :, :df_bins])  # [1, 2, K, D]
    return band, spec


def _encoder_settings(r):
    return dict(erb_bands=r.erb_bands, df_bins=r.df_bins, conv_channels=r.conv_channels,
                input_kernel=tuple(r.input_kernel), conv_kernel=tuple(r.conv_kernel),
                linear_groups=r.linear_groups, hidden_size=r.hidden_size,
                encoder_layers=r.encoder_layers, separable=bool(r.separable))


class DfnVadRef:
    """The voice-activity network: features of the window [start, end), encoder, speech head;
    returns the probability of the one output frame."""

    def __init__(self, record, dt=np.float64) -> None:
        r = record
        self.dt = dt
        self.scale = input_scale(r.fft_size, r.hop_size)
        self.window_end = r.df_order - r.df_lookahead + r.feature_lookahead
        self.window_start = self.window_end - r.input_kernel[0]
        if self.window_start < 0 or self.window_end > r.df_order:
            raise ValueError("feature window outside the history")
        self.df_bins = r.df_bins
        self.filterbank = weight(r.erb_filterbank, dt)
        self.encoder = Encoder(r.encoder, dt=dt, **_encoder_settings(r))
        self.head = SpeechHead(r.vad_decoder, r.vad, r.hidden_size, dt)

    def reset(self) -> None:
        self.encoder.reset()

    trace = None  # a dict to receive the intermediates of each forward pass

    def forward(self, window) -> float:
        x = np.asarray(window, self.dt) * self.dt(self.scale)
        band, spec = _features(x, self.window_start, self.window_end, self.filterbank, self.df_bins)
        embedding = self.encoder(band, spec)[4]
        prob = self.head(embedding[:, None])
        _keep(self.trace, scaled_window=x, band_features=band, spectrum_features=spec,
              embedding=embedding, probabilities=prob)
        return float(prob[0, 0])


class DeepFilterNetRef:
    """The enhancement network (see the module docstring)."""

    def __init__(self, record, dt=np.float64) -> None:
        cfg, p = record.config, record.params
        self.dt = dt
        if int(cfg.upsample) != 0:
            raise ValueError("not implemented: Transposed upsampling convolution not supported yet")
        c, o, h = cfg.conv_channels, cfg.df_order, cfg.hidden_size
        e, d = cfg.erb_bands, cfg.df_bins
        sep = bool(cfg.separable)
        self.scale = input_scale(cfg.fft_size, cfg.hop_size)
        self.window_end = cfg.feature_lookahead + o - cfg.df_lookahead
        self.window_start = self.window_end - cfg.input_kernel[0]
        self.target = o - cfg.df_lookahead - 1
        if not (cfg.df_lookahead < o and cfg.feature_lookahead <= cfg.df_lookahead
                and self.window_start >= 0):
            raise ValueError("window geometry needs A < O, L <= A and K <= L + O - A")
        self.df_bins, self.df_order, self.erb_bands, self.channels = d, o, e, c
        self.filterbank = weight(p.erb_filterbank, dt)
        self.inverse = weight(p.erb_inverse, dt)
        self.encoder = Encoder(p.encoder, dt=dt, **_encoder_settings(cfg))
        kernel = tuple(cfg.conv_kernel)

        def cna(params, cin, cout, k, activation=RELU):
            return Conv2dNormAct(params, in_channels=cin, out_channels=cout, kernel=k, dt=dt,
                                 activation=activation, separable=sep)

        ed = p.erb_decoder
        self.erb_gru = SqueezedGru(ed.gru, input_size=h, hidden_size=h,
                                   num_layers=cfg.erb_decoder_layers, groups=cfg.linear_groups,
                                   output_size=(e * c) // 4, linear_relu=True, dt=dt)
        self.pathway = [cna(ed.pathway_conv0, c, c, (1, 1)), cna(ed.pathway_conv1, c, c, (1, 1)),
                        cna(ed.pathway_conv2, c, c, (1, 1)), cna(ed.pathway_conv3, c, c, (1, 1))]
        self.middle = cna(ed.middle_conv, c, c, kernel)
        mask_act = SIGMOID if cfg.mask_activation is None else int(cfg.mask_activation)
        self.mask_conv = cna(ed.mask_conv, c, 1, kernel, mask_act)
        self.up2 = self._upsample(ed.upsample_block2, c, kernel, sep, dt)
        self.up1 = self._upsample(ed.upsample_block1, c, kernel, sep, dt)

        dd = p.df_decoder
        self.df_gru = SqueezedGru(dd.gru, input_size=h, hidden_size=h,
                                  num_layers=cfg.df_decoder_layers, groups=cfg.linear_groups,
                                  output_size=None, linear_relu=True, dt=dt)
        self.df_pathway = cna(dd.pathway_conv, c, 2 * o, (1, 1))
        self.df_out = GroupedLinear(dd.output_layer, h, d * 2 * o, cfg.linear_groups, dt)
        self.filter_activation = TANH if cfg.filter_activation is None else int(cfg.filter_activation)

        self.head = None
        if cfg.vad is not None:
            if p.vad_decoder is None:
                raise ValueError("Expected VAD decoder params")
            self.head = SpeechHead(p.vad_decoder, cfg.vad, h, dt)
        self.film = None
        if cfg.speaker_fusion is not None:
            if p.film is None:
                raise ValueError("Expected conditioner params")
            self.film = (Linear(p.film.first, dt), Linear(p.film.second, dt),
                         cfg.speaker_fusion.feature_size)

    @staticmethod
    def _upsample(params, c, kernel, separable, dt):
        kt, kf = kernel
        pad = ((kf - 1) // 2, (kf - 1) - (kf - 1) // 2, kt - 1, 0)
        if params.norm is None:
            raise ValueError("Conv2dNormAct is configured with a norm layer but no weights were provided")
        pointwise = None
        if separable:
            groups = c  # depthwise C -> C (a plain 1 -> 1 convolution when C = 1)
            if params.pointwise is None:
                raise ValueError("Conv2dNormAct is configured with a separable layer but no weights were provided")
            pointwise = (weight(params.pointwise.weight, dt), weight(params.pointwise.bias, dt))
        else:
            groups = 1
        return Conv2dNormActPixelShuffle(
            pad=pad, conv_w=weight(params.conv.weight, dt), conv_b=weight(params.conv.bias, dt),
            groups=groups, kernel=kernel, pointwise=pointwise,
            norm=BatchNorm(params.norm, 2 * c, dt), upscale=2, out_channels=c, activation=RELU)

    def reset(self) -> None:
        self.encoder.reset()
        self.erb_gru.reset()
        self.df_gru.reset()

    trace = None  # a dict to receive the intermediates of each forward pass

    def forward(self, window, voiceprint=None):
        """(enhanced frame [1, 2, bins, 1], speech probability or None)."""
        dt = self.dt
        x = np.asarray(window, dt) * dt(self.scale)
        bins = x.shape[2]
        band, spec = _features(x, self.window_start, self.window_end, self.filterbank, self.df_bins)
        e0, e1, e2, e3, emb, c0 = self.encoder(band, spec)
        _keep(self.trace, scaled_window=x, band_features=band, spectrum_features=spec, e0=e0,
              e1=e1, e2=e2, e3=e3, embedding=emb, c0=c0)
        prob = None
        if self.head is not None:
            probs = self.head(emb[:, None])
            _keep(self.trace, probabilities=probs)
            prob = float(probs[0, 0])
        if self.film is not None and voiceprint is not None:
            first, second, df = self.film
            v = second(apply_activation(first(np.asarray(voiceprint, np.float32).astype(dt)), SILU))
            gamma, beta = v[:, None, :df], v[:, None, df:2 * df]
            emb = (gamma + 1.0) * emb + beta
            _keep(self.trace, conditioned_embedding=emb)

        # ERB decoder: band gains.
        g = self.erb_gru(emb)  # [1, T, (E*C)/4]
        b, t, _ = g.shape
        g = g.reshape(b, t, self.erb_bands // 4, -1).transpose(0, 3, 1, 2)  # [1, C, T, E/4]
        y = self.pathway[3](e3) + g
        y = self.middle(y)
        y = self.pathway[2](e2) + y
        y = self.up2(y)
        y = self.pathway[1](e1) + y
        y = self.up1(y)
        y = self.pathway[0](e0) + y
        mask = self.mask_conv(y)  # [1, 1, T, E]

        # Deep-filter decoder: coefficients.
        h = self.df_gru(emb)
        pw = self.df_pathway(c0).transpose(0, 2, 3, 1)  # [1, T, D, 2O]
        out = self.df_out(h)
        if self.filter_activation == TANH:
            out = apply_activation(out, TANH)
        elif self.filter_activation != LINEAR:
            raise ValueError("Unsupported activation in DfDecoder")
        out = out.reshape(pw.shape) + pw
        coef = out[:, 0].reshape(1, self.df_bins, self.df_order, 2).transpose(0, 3, 1, 2)  # [1,2,D,O]

        low = complex_filter(x[:, :, :self.df_bins, :], coef)  # [1, 2, D, 1]
        frame = np.concatenate([low, x[:, :, self.df_bins:, self.target:self.target + 1]], axis=2)
        m = mask[0, 0]  # [T, E]
        m = np.where(m < dt(MASK_FLOOR), dt(MASK_FLOOR), m)
        gains = m @ self.inverse  # [T, F]
        _keep(self.trace, erb_gru=g, mask=mask, df_gru=h, coefficients=coef, deep_filter=low,
              gains=gains)
        enhanced = frame[:, :, :, 0] * gains[0][None, None, :]  # [1, 2, F]
        result = enhanced[..., None] / dt(self.scale)
        if result.shape[2] != bins:
            raise ValueError("erb_inverse does not cover every bin")
        return result, prob
