export const Title = () => <h1 class="title">Cairnlight</h1>;
