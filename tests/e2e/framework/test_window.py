class Placeholder:
    def test_x(self):
        pass
