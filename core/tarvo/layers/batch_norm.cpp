/*
 * Checks that all four tensors hold num_features channels and then keeps pointers to them, copying
 * nothing; one tensor that falls short refuses the whole layer.
 */
#include "tarvo/layers/batch_norm.h"

#include "tarvo/layers/layer_support.h"

namespace tarvo {

Built<BatchNorm> BatchNorm::create(const Tensor& weight, const Tensor& bias, const Tensor& running_mean,
                                   const Tensor& running_var, std::size_t num_features, float eps) {
  for (const Tensor* t : {&weight, &bias, &running_mean, &running_var}) {
    if (!layer_support::holds_channels(*t, num_features)) return ConvConfigError::ParameterShape;
  }
  return BatchNorm{&weight, &bias, &running_mean, &running_var, num_features, eps};
}

}  // namespace tarvo
