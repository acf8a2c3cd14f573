// The functions of tarvex_dask._engine, tarvex_dask's private extension:
// each checks its arrays, then computes without the interpreter lock, so that
// a worker's threads compute side by side and its event loop stays live.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

void correlate1d(const pybind11::array &input, const pybind11::array &output,
                 const pybind11::array &weights, int axis, int mode, double constantValue,
                 int64_t first, const std::string &path);

void hessianLanes(const pybind11::sequence &entries, const pybind11::sequence &outputs,
                  const std::string &path);

// Any object is taken, so that each refusal, of a list too, is a ValueError.
void movingAverage(const pybind11::object &input, const pybind11::object &output,
                   const pybind11::object &kernel);
void movingVariance(const pybind11::object &input, const pybind11::object &output,
                    const pybind11::object &kernel);
