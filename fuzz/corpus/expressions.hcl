a = [for i, v in ["a", "b"]: "${i}-${v}" if i < 1]
b = {for k, v in {x = 1}: k => v...}
c = x.*.y[0]
d = x[*].y
e = f(1, [2]...)
f = !true || -1 * 2 >= 3 ? "y" : null
