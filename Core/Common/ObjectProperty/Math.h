#pragma once
// The math value types of the object model and their library operations.
//
// All values are 32-bit floats; all angles are radians. The layouts are what
// the binary encodings and the text forms copy: Vector3D x, y, z; Euler the
// angles about X, Y and Z; Quaternion w (the scalar part), x, y, z;
// Matrix3x3 nine floats in memory order. Default construction zeroes every
// member (a default Quaternion and Matrix3x3 are not identities).
//
// Plain values: no state beyond the members, callable from any thread.

#include <cstdint>

struct Vector3D {
    float x = 0;
    float y = 0;
    float z = 0;
};

struct Matrix3x3 {
    float m[9] = {};
};

struct Quaternion {
    float w = 0;
    float x = 0;
    float y = 0;
    float z = 0;

    // Scales to unit length unless the squared length is within 1e-6 of 1;
    // the zero quaternion stays as it is.
    void Normalize();
    // The Hamilton product this (x) other, normalised.
    Quaternion operator*(const Quaternion& other) const;
    // The vector rotated by this quaternion: (q (x) (0, v)) (x) conj(q), each
    // product normalised, so the result has unit length.
    Vector3D Rotate(float x, float y, float z) const;
};

struct Euler {
    float x = 0;  // about the X axis
    float y = 0;  // about the Y axis
    float z = 0;  // about the Z axis

    void Set(float ax, float ay, float az) {
        x = ax;
        y = ay;
        z = az;
    }
    Euler& Get(Euler& destination) const {
        destination = *this;
        return destination;
    }

    Euler& FromMatrix(const Matrix3x3& matrix);
    // The directions of a rotation: the rotated Y, X and Z unit axes (in
    // that order); null outputs are skipped.
    static void GetAxes(const Euler& rotation, Vector3D* first, Vector3D* second, Vector3D* third);
    // Wraps each angle with WrapAngle.
    Euler& Normalize();

    Euler& operator+=(const Euler& other);
    Euler& operator-=(const Euler& other);
    Euler operator+(const Euler& other) const;
    Euler operator-(const Euler& other) const;
    Euler& operator*=(float factor);
    Euler& operator/=(float divisor);
    Euler operator*(float factor) const;
    Euler operator/(float divisor) const;

    // True when no axis differs by more than `tolerance` (the size of the
    // shortest difference).
    bool IsNear(const Euler& other, float tolerance) const;
    // IsNear with one degree.
    bool operator==(const Euler& other) const;
    bool operator!=(const Euler& other) const { return !(*this == other); }
};

// The angle less whole turns: in [-pi, 2pi); 4.0 stays 4.0, -4.0 becomes
// 2.2831855.
float WrapAngle(float angle);
// The shortest signed difference b - a.
float AngleDifference(float a, float b);
