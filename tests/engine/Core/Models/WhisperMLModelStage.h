#pragma once

#include "engine/Core/Models/WhisperMLModel.h"

namespace sonara::testing {

// The smallest stage: a model slot and the interface's defaults.
class TestStage : public WhisperMLModel {
public:
    MLModel model() const override { return model_.get(); }
    void setModel(MLModel model) override { model_.set(std::move(model)); }

private:
    ModelSlot model_;
};

}  // namespace sonara::testing
