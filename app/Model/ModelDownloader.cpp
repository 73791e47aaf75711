#include "app/Model/ModelDownloader.h"

#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/AppError.h"
#include "app/Log.h"
#include "app/Model/Transcriber.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Sonara.h"

namespace parlo {
namespace {

std::string describe(const std::exception_ptr& error) { return AppError::from(error).message(); }

}  // namespace

std::filesystem::path modelDownloadBase() {
    const char* documents = std::getenv("XDG_DOCUMENTS_DIR");
    const QString folder = documents && *documents
                               ? QString::fromLocal8Bit(documents)
                               : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return std::filesystem::path(folder.toStdString()) / "huggingface";
}

double clampedFraction(double fraction) { return std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0; }

ModelDownloader::ModelDownloader(std::string modelName, const ModelSource& source)
    : ModelDownloader(
          std::move(modelName),
          [source](const std::string& variant, const ProgressCallback& progress) {
              return sonara::Sonara::download(variant, source.downloadBase, false, source.repo, std::nullopt,
                                              source.endpoint.value_or(
                                                  std::string(sonara::Constants::defaultRemoteEndpoint())),
                                              progress);
          },
          [](const std::filesystem::path& folder) {
              // Loaded once and dropped: the transcriber loads it again from the same folder.
              sonara::Sonara::create(Transcriber::adoptionConfiguration(folder));
          }) {}

ModelDownloader::ModelDownloader(std::string modelName, Download download, Load load)
    : modelName_(std::move(modelName)), download_(std::move(download)), load_(std::move(load)) {}

ModelDownloader::~ModelDownloader() {
    // A download or load still running finishes on its own; the mailbox drops what it reports.
    if (job_.joinable()) job_.detach();
}

void ModelDownloader::run() {
    // Subscribers of the phase still see the fraction of the previous attempt.
    phase = Phase::downloading();
    fractionCompleted = 0.0;
    Log::model().info("download begin: " + modelName_);
    if (job_.joinable()) job_.join();  // a previous run's thread has delivered its outcome already
    // The thread touches nothing of the downloader but through the mailbox: it may outlive it.
    job_ = std::jthread([this, mailbox = mailbox_.handle(), name = modelName_, download = download_] {
        std::optional<std::filesystem::path> folder;
        std::string error;
        try {
            folder = download(name, [this, mailbox](const platform::hub::Progress& progress) {
                const double fraction = progress.fractionCompleted();
                const auto done = static_cast<std::int64_t>(progress.bytesCompleted());
                const auto total = static_cast<std::int64_t>(progress.bytesTotal());
                mailbox.post([this, fraction, done, total] { report(fraction, done, total); });
            });
        } catch (...) {
            error = describe(std::current_exception());
        }
        mailbox.post([this, folder, error] { onDownloaded(folder, error); });
    });
}

void ModelDownloader::report(double fraction, std::int64_t done, std::int64_t total) {
    // The share of the bytes, as the byte counter beside the ring shows them: one large weights file is most
    // of the wait. The share of the files only while their sizes are unknown.
    if (total > 0) fraction = static_cast<double>(done) / static_cast<double>(total);
    fractionCompleted = clampedFraction(fraction);
    bytesDownloaded = std::max<std::int64_t>(done, 0);
    bytesTotal = std::max<std::int64_t>(total, 0);
}

void ModelDownloader::onDownloaded(std::optional<std::filesystem::path> folder, const std::string& error) {
    if (!folder) {
        Log::model().error("model setup failed: " + error);
        phase = Phase::failed(error);
        return;
    }
    modelFolder_ = folder;
    Log::model().info("download done, loading…");
    phase = Phase::loading();
    if (job_.joinable()) job_.join();
    job_ = std::jthread([this, mailbox = mailbox_.handle(), folder = *folder, load = load_] {
        std::string error;
        try {
            load(folder);
        } catch (...) {
            error = describe(std::current_exception());
            if (error.empty()) error = "model load failed";
        }
        mailbox.post([this, error] { onLoaded(error); });
    });
}

void ModelDownloader::onLoaded(const std::string& error) {
    if (!error.empty()) {
        Log::model().error("model setup failed: " + error);
        phase = Phase::failed(error);
        return;
    }
    Log::model().info("model fully loaded");
    phase = Phase::ready();
}

}  // namespace parlo
