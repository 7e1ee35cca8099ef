/*
 * Renders test signals with libltc's encoder and runs its decoder over sample blocks. Encoding
 * collects 8-bit samples frame by frame, noting the buffer size as each frame's end, and only then
 * applies level, polarity and noise while converting to 16 bits. Decoding hands each block to
 * libltc with its running position, then drains the finished frames into the callback.
 */
#include "libltc_reference.hpp"

#include <ltc.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace gigrail::ltc::test {

namespace {

constexpr int QUEUE_FRAMES = 32;  // far more than one block can complete

// Rounding sends 29.97 and 30 to the same 525/60 standard.
LTC_TV_STANDARD standard_for(double frame_rate) {
  if (std::lround(frame_rate) == 24) {
    return LTC_TV_FILM_24;
  }
  return std::lround(frame_rate) == 25 ? LTC_TV_625_50 : LTC_TV_525_60;
}

Timecode timecode_of(const SMPTETimecode& time) {
  return Timecode{time.hours, time.mins, time.secs, time.frame};
}

}  // namespace

LibltcSignal encode_with_libltc(const Timecode& start, int count, const LibltcSignalOptions& options) {
  // At speed 2 a 48000 Hz signal is encoded at 24000 Hz, so a 25 fps frame takes 960 samples
  // instead of 1920.
  const double encoder_rate = options.sample_rate_hz / options.speed;
  LTCEncoder* encoder = ltc_encoder_create(encoder_rate, options.frame_rate, standard_for(options.frame_rate), 0);
  if (encoder == nullptr) {
    throw std::runtime_error("libltc: no encoder");
  }
  ltc_encoder_set_volume(encoder, 0.0);
  ltc_encoder_set_filter(encoder, options.rise_time_us);
  SMPTETimecode time{};
  time.hours = static_cast<unsigned char>(start.hours);
  time.mins = static_cast<unsigned char>(start.minutes);
  time.secs = static_cast<unsigned char>(start.seconds);
  time.frame = static_cast<unsigned char>(start.frames);
  ltc_encoder_set_timecode(encoder, &time);

  LibltcSignal signal;
  ::LTCFrame frame;
  // Reads the flag back from the encoder, so scoring compares with what was really encoded.
  ltc_encoder_get_frame(encoder, &frame);
  signal.drop_frame = frame.dfbit != 0;

  // 8-bit samples around 128, full scale 127.
  std::vector<ltcsnd_sample_t> encoded(static_cast<std::size_t>(options.lead_in_s * options.sample_rate_hz),
                                       128);
  std::vector<ltcsnd_sample_t> chunk(ltc_encoder_get_buffersize(encoder));
  // Emptied after every frame, so that the size of `encoded` marks where that frame ends.
  auto take_buffer = [&] {
    const int length = ltc_encoder_copy_buffer(encoder, chunk.data());
    encoded.insert(encoded.end(), chunk.begin(), chunk.begin() + length);
  };
  for (int i = 0; i < count; ++i) {
    // Read before the encoder steps on, so `sent[i]` belongs to the frame encoded in this pass.
    ltc_encoder_get_timecode(encoder, &time);
    signal.sent.push_back(timecode_of(time));
    if (options.reversed) {
      ltc_encoder_encode_reversed_frame(encoder);
      // Reversed frames also count downwards from `start`.
      ltc_encoder_dec_timecode(encoder);
    } else {
      ltc_encoder_encode_frame(encoder);
      ltc_encoder_inc_timecode(encoder);
    }
    take_buffer();
    signal.frame_end_samples.push_back(static_cast<std::int64_t>(encoded.size()));
  }
  // Must follow the last frame: it adds the closing transition, which is taken before the encoder
  // is freed.
  ltc_encoder_end_encode(encoder);
  take_buffer();
  ltc_encoder_free(encoder);
  encoded.resize(encoded.size() + static_cast<std::size_t>(options.tail_s * options.sample_rate_hz), 128);

  const double gain = std::pow(10.0, options.level_dbfs / 20.0) * (options.inverted ? -1.0 : 1.0);
  // At -6 dBFS and an SNR of 20 dB the peak is about 0.5 and the noise RMS about 0.05.
  const double noise_rms =
      options.snr_db ? std::pow(10.0, options.level_dbfs / 20.0) / std::pow(10.0, *options.snr_db / 20.0) : 0.0;
  std::mt19937 engine(options.noise_seed);
  // The distribution requires a positive deviation; the 1.0 is never drawn from, since noise is
  // added only when `noise_rms` is above 0.
  std::normal_distribution<double> noise(0.0, noise_rms > 0.0 ? noise_rms : 1.0);
  signal.samples.resize(encoded.size());
  std::transform(encoded.begin(), encoded.end(), signal.samples.begin(), [&](ltcsnd_sample_t value) {
    double sample = gain * (static_cast<double>(value) - 128.0) / 127.0;
    if (noise_rms > 0.0) {
      sample += noise(engine);
    }
    // Noise can push a sample past full scale, so it is clamped before narrowing, which would
    // otherwise wrap it round.
    return static_cast<std::int16_t>(std::clamp(std::lround(sample * 32767.0), -32768L, 32767L));
  });
  return signal;
}

struct LibltcDecoder::Handle {
  ::LTCDecoder* decoder;
};

LibltcDecoder::LibltcDecoder(double samples_per_frame, FrameCallback callback)
    : on_frame(std::move(callback)),
      _handle(std::make_unique<Handle>(
          Handle{ltc_decoder_create(static_cast<int>(std::lround(samples_per_frame)), QUEUE_FRAMES)})) {
  // The destructor does not run after this throw, but there is no decoder to free.
  if (_handle->decoder == nullptr) {
    throw std::runtime_error("libltc: no decoder");
  }
}

LibltcDecoder::~LibltcDecoder() { ltc_decoder_free(_handle->decoder); }

void LibltcDecoder::process(std::span<const std::int16_t> samples) {
  // libltc reads but does not declare its input const.
  ltc_decoder_write_s16(_handle->decoder, const_cast<short*>(samples.data()), samples.size(), _sample_position);
  // Advanced only after the write, which needs the position of the block's first sample. Both
  // overloads share this count, so blocks must follow each other without gaps for `end_sample` to
  // hold.
  _sample_position += static_cast<std::int64_t>(samples.size());
  deliver_frames();
}

void LibltcDecoder::process(std::span<const float> samples) {
  ltc_decoder_write_float(_handle->decoder, const_cast<float*>(samples.data()), samples.size(), _sample_position);
  _sample_position += static_cast<std::int64_t>(samples.size());
  deliver_frames();
}

void LibltcDecoder::deliver_frames() {
  LTCFrameExt extended;
  // One block can complete several frames, so the queue is read until it is empty.
  while (ltc_decoder_read(_handle->decoder, &extended) == 1) {
    SMPTETimecode time;
    ltc_frame_to_time(&time, &extended.ltc, 0);
    LibltcFrame frame;
    frame.timecode = timecode_of(time);
    frame.drop_frame = extended.ltc.dfbit != 0;
    frame.reverse = extended.reverse != 0;
    frame.end_sample = extended.off_end;
    // Without a callback the frames are still taken off the queue and dropped.
    if (on_frame) {
      on_frame(frame);
    }
  }
}

}  // namespace gigrail::ltc::test
