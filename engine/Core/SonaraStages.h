#pragma once

// The stages an engine is built from, and what it hands them, declared without their definitions: the facade
// (Sonara.h) and its configuration (SonaraConfig.h) hold them by pointer, so their callers compile without the
// stages' headers. Whoever makes, replaces or calls a stage includes its own header, named beside it.
namespace sonara {

class AudioProcessing;        // engine/Core/Audio/AudioProcessor.h
class VoiceActivityDetector;  // engine/Core/Audio/VoiceActivityDetector.h
class FeatureExtracting;      // engine/Core/FeatureExtractor.h
class AudioEncoding;          // engine/Core/AudioEncoder.h
class TextDecoding;           // engine/Core/TextDecoding.h
class LogitsFiltering;        // engine/Core/Text/LogitsFilter.h
class SegmentSeeking;         // engine/Core/Text/SegmentSeeker.h
class WhisperTokenizer;       // engine/Core/Models/WhisperTokenizer.h
class TranscribeTask;         // engine/Core/TranscribeTask.h

}  // namespace sonara
